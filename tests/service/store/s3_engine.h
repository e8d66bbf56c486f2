// The S3 store the environment names for tests (CHUNKUP_TEST_S3, with
// AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY; scripts/engines/radosgw.sh up
// prints them): each test gets a fresh prefix in it and removes what it
// stored. Without the variable a test is skipped, or fails when
// CHUNKUP_TEST_ENGINES_REQUIRED=1.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "service/store/chunk_store.h"
#include "service/store/s3/s3.h"
#include "service/text/random.h"
#include "tests/support/service_engines.h"

namespace chunkup::testing {

inline void SkipWithoutS3() {
  if (EnvIsOne("CHUNKUP_TEST_ENGINES_REQUIRED"))
    FAIL() << "CHUNKUP_TEST_S3 is not set but CHUNKUP_TEST_ENGINES_REQUIRED=1";
  GTEST_SKIP() << "set CHUNKUP_TEST_S3 (eval \"$(scripts/engines/radosgw.sh up DIR PORT)\") to run against an S3 store";
}

// The store's URL without a prefix, or "" after skipping (or failing) the test.
inline std::string S3TestUrl() {
  const char* url = std::getenv("CHUNKUP_TEST_S3");
  if (url && *url) return url;
  SkipWithoutS3();
  return "";
}

// A fresh prefix in the test store, emptied again when it goes.
class S3TestPrefix {
 public:
  S3TestPrefix() : m_url(S3TestUrl()) {
    if (!m_url.empty()) m_url += "/t-" + service::RandomHex(8);
  }
  ~S3TestPrefix() {
    if (!m_cleaner) return;
    std::vector<std::string> all;
    m_cleaner->List([&](const std::vector<std::string>& keys) {
      all.insert(all.end(), keys.begin(), keys.end());
      return true;
    });
    std::vector<std::thread> removers;
    for (size_t t = 0; t < 4; ++t)
      removers.emplace_back([&, t] {
        for (size_t i = t; i < all.size(); i += 4) m_cleaner->Remove(all[i], nullptr);
      });
    for (auto& remover : removers) remover.join();
  }
  bool Available() const { return !m_url.empty(); }
  const std::string& Url() const { return m_url; }
  // A store on the prefix (the first one opened also cleans up); null with a
  // test failure when it cannot be opened.
  std::unique_ptr<service::store::ChunkStore> Open() {
    std::unique_ptr<service::store::ChunkStore> chunks;
    std::string error;
    if (!service::store::OpenS3Chunks(m_url, &chunks, &error)) {
      ADD_FAILURE() << error;
      return nullptr;
    }
    if (!m_cleaner) service::store::OpenS3Chunks(m_url, &m_cleaner, &error);
    return chunks;
  }

 private:
  std::string m_url;
  std::unique_ptr<service::store::ChunkStore> m_cleaner;
};

}  // namespace chunkup::testing

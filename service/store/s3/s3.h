// Chunk bodies in an S3 bucket (radosgw, or any store that speaks S3 with
// SigV4 and path-style URLs), for --chunks s3:http(s)://HOST[:PORT]/BUCKET[/PREFIX].
#pragma once

#include <memory>
#include <string>

#include "service/store/chunk_store.h"

namespace chunkup::service::store {

// Opens the store the URL names, with the keys in AWS_ACCESS_KEY_ID and
// AWS_SECRET_ACCESS_KEY and the region in AWS_REGION (us-east-1 when unset),
// and checks that the bucket answers to those keys; false with a message.
bool OpenS3Chunks(const std::string& url, std::unique_ptr<ChunkStore>* chunks, std::string* error);

}  // namespace chunkup::service::store

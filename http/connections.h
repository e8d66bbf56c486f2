// The connections a line of requests keeps open between requests. libcurl
// keeps open connections in the easy handle that made them, and does not
// support one pool of connections used by threads transferring at the same
// time; so every thread that sends requests at once with others gets its own
// `Connections`, while the DNS cache stays shared by the whole process.
// What a `Connections` holds when it is closed or destroyed goes on to the
// process's next `Connections` that needs one: the files a host uploads one
// after another, or side by side, so reuse open connections without two
// transfers ever sharing one at the same time.
#pragma once

#include <memory>

namespace chunkup {

class Connections {
 public:
  Connections();
  ~Connections();  // hands the connections on, as Close does
  // Hands them to the process's idle ones now (a few, for a few seconds,
  // then closed); later requests here take idle ones or open new ones. Not
  // while in use.
  void Close();
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;

  struct Held;  // the easy handle and what it is attached to; http/ only
  Held* held() const { return m_held.get(); }

 private:
  std::unique_ptr<Held> m_held;
};

// While one lives, the requests its thread makes go over `connections` and
// reuse what is open there. Requests on a thread without one open and close
// a connection of their own. One thread at a time may use a `Connections`.
class UseConnections {
 public:
  explicit UseConnections(Connections& connections);
  ~UseConnections();  // the thread's previous choice again
  // What the calling thread uses now; null when none.
  static Connections* Current();
  UseConnections(const UseConnections&) = delete;
  UseConnections& operator=(const UseConnections&) = delete;

 private:
  Connections* m_previous;
};

}  // namespace chunkup

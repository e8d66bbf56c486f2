// A request body's way in: its share of the memory budget taken, the bytes
// gathered (whole, or for a streamed body in pieces until its handler reads,
// then given to the handler's receiver read by read), and the connection
// paused while memory or room is short.
#include <algorithm>

#include "service/http/front_impl.h"
#include "service/http/reply.h"

namespace chunkup::service::http {

std::function<void()> Front::Impl::Waker(const std::shared_ptr<Exchange>& ex) {
  std::weak_ptr<Exchange> weak = ex;
  return [weak] {
    if (auto e = weak.lock()) {
      std::lock_guard<std::mutex> relock(e->lock);
      if (e->waitingMemory) {
        e->waitingMemory = false;
        Resume(*e);
      }
    }
  };
}

MHD_Result Front::Impl::Receive(const std::shared_ptr<Exchange>& ex, std::unique_lock<std::mutex>& lock,
                                const char* data, size_t* size) {
  const bool streamed = ex->route->body == BodyKind::kStreamed;
  {
    std::lock_guard<std::mutex> guard(connLock);
    if (ex->c->phase != Conn::kBody) {
      // Back from waiting for memory or room: the rate counts from now.
      ex->c->phase = Conn::kBody;
      ex->c->bodyStart = Clock::now();
      ex->c->bodyBase = ex->c->received;
    }
  }
  auto wait = [&](bool& reason) {
    reason = true;
    {
      std::lock_guard<std::mutex> guard(connLock);
      ex->c->phase = Conn::kBusy;
    }
    Suspend(*ex);
    return MHD_YES;
  };
  const std::string tooLarge = "request body too large (limit " + std::to_string(ex->route->bodyLimit) + " bytes)";
  if (ex->overLimit) {
    // A chunked body past its limit: libmicrohttpd takes a reply only once
    // the request is whole, so up to kDrainAfterLimit more is read and
    // dropped for the 413; beyond that the connection ends without one.
    if (*size == 0) return Refuse(*ex, 413, tooLarge, true);
    ex->dropped += *size;
    *size = 0;
    return ex->dropped > kDrainAfterLimit ? MHD_NO : MHD_YES;
  }
  if (*size == 0) {
    // The whole request is in.
    ex->bodyDone = true;
    ex->arrived.notify_all();
    ex->state = Exchange::kHandling;
    Suspend(*ex);
    {
      std::lock_guard<std::mutex> guard(connLock);
      ex->c->phase = Conn::kBusy;
    }
    if (!ex->dispatched) Dispatch(ex);
    return MHD_YES;
  }
  const size_t n = *size;
  if (ex->body.size() + ex->queued + n > ex->route->bodyLimit) {
    ex->overLimit = true;
    if (!streamed) {
      std::vector<std::pair<MemoryBudget*, size_t>> give;
      GiveBack(*ex, give);
      std::string().swap(ex->body);
      // Given back unlocked: giving wakes waiting exchanges, which lock theirs.
      lock.unlock();
      for (auto& [from, bytes] : give) from->Give(bytes);
      lock.lock();
    }
    return Receive(ex, lock, data, size);
  }
  if (!ex->chargedTo) {
    const int64_t declared = DeclaredLength(ex->req);
    size_t share = streamed ? kStreamWindow : declared >= 0 ? size_t(declared) : ex->route->bodyLimit;
    if (ex->route->body == BodyKind::kDocument) share *= 2;
    MemoryBudget& from = share <= kSmallBody ? smallBudget : budget;
    share = std::min(share, from.Total());
    if (!from.TryTake(share, Waker(ex))) return wait(ex->waitingMemory);
    ex->charged = share;
    ex->chargedTo = &from;
  }
  if (streamed && ex->direct) {
    // The handler waits in ReadBody, its queue empty: nothing else touches
    // the exchange until this read is given.
    const httplib::ContentReceiver& receiver = *ex->direct;
    lock.unlock();
    bool taken = false;
    std::exception_ptr error;
    try {
      taken = receiver(data, n);
    } catch (...) {
      error = std::current_exception();
    }
    lock.lock();
    if (!taken) {
      // Later bytes queue as before; the handler answers.
      ex->direct = nullptr;
      ex->directStopped = true;
      ex->directError = error;
      ex->arrived.notify_all();
    }
  } else if (streamed) {
    // Once a handler thread is on its way, nothing more is queued: what
    // the handler reads straight from the event thread is never copied.
    // While it reads, it takes this read itself once it has emptied the
    // queue.
    if (ex->queued >= kStreamWindow || ex->reading || (ex->dispatched && ex->queued >= kStreamStart))
      return wait(ex->waitingRoom);
    // Gathered into pieces of kBodyStep: the handler writes and hashes in
    // large pieces, however small the reads.
    if (ex->pieces.empty() || ex->pieces.back().size() + n > kBodyStep) ex->pieces.push_back(pieces.Take());
    ex->pieces.back().append(data, n);
    ex->queued += n;
    if (ex->pieces.size() > 1) ex->arrived.notify_all();
    if (!ex->dispatched && ex->queued >= kStreamStart) Dispatch(ex);
  } else {
    ex->body.append(data, n);
  }
  *size = 0;
  std::lock_guard<std::mutex> guard(connLock);
  ex->c->received += n;
  return MHD_YES;
}

bool Front::Impl::ReadBody(const std::shared_ptr<Exchange>& ex, const httplib::ContentReceiver& receiver) {
  if (ex->route->body != BodyKind::kStreamed) {
    // Whole already, and left alone by the event threads until the reply.
    for (size_t at = 0; at < ex->body.size(); at += kBodyStep)
      if (!receiver(ex->body.data() + at, std::min(kBodyStep, ex->body.size() - at))) return false;
    return true;
  }
  struct Reading {
    Exchange& ex;
    ~Reading() {
      std::lock_guard<std::mutex> lock(ex.lock);
      ex.reading = false;
    }
  } reading{*ex};
  for (;;) {
    std::string piece;
    {
      std::unique_lock<std::mutex> lock(ex->lock);
      ex->reading = true;
      if (ex->pieces.empty() && !ex->bodyDone && !ex->aborted) {
        // Caught up: the rest goes to the receiver from the event thread.
        ex->direct = &receiver;
        ex->directStopped = false;
        ex->directError = nullptr;
        if (ex->waitingRoom) {
          ex->waitingRoom = false;
          Resume(*ex);
        }
        ex->arrived.wait(lock, [&] { return ex->directStopped || ex->bodyDone || ex->aborted; });
        ex->direct = nullptr;
        if (ex->directStopped) {
          if (ex->directError) std::rethrow_exception(ex->directError);
          return false;
        }
      }
      if (ex->pieces.empty()) return ex->bodyDone && !ex->aborted;
      // Taken whole or still filling: nothing is added while the handler
      // reads.
      piece = std::move(ex->pieces.front());
      ex->pieces.pop_front();
      ex->queued -= piece.size();
    }
    const bool taken = receiver(piece.data(), piece.size());
    pieces.Give(std::move(piece));
    if (!taken) return false;
  }
}

void Front::Impl::GiveBack(Exchange& ex, std::vector<std::pair<MemoryBudget*, size_t>>& out) {
  if (ex.chargedTo && ex.charged) out.emplace_back(ex.chargedTo, ex.charged);
  ex.charged = 0;
  ex.chargedTo = nullptr;
  for (auto& piece : ex.pieces) pieces.Give(std::move(piece));
  ex.pieces.clear();
  ex.queued = 0;
}


}  // namespace chunkup::service::http

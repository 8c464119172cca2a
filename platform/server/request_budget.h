// One budget for the request bytes all connections hold in memory at once (a body on
// its way in, a long request line), so that many clients holding unfinished requests
// cost a bounded amount however many connections they open. A request takes its share
// before it reads the bytes (a body with a length takes its whole length as soon as
// its header is read); past the budget the servlet refuses the request with 503
// instead of reading it. After a burst, when little is held again, the heap's free
// pages go back to the system.
#pragma once

#include <cstdint>

namespace velmora::server {

// Bytes held by every request together now.
uint64_t request_bytes_held();

// Sets the heap up for serving: memory freed by one request stays for the next instead
// of going back to the system after every reply (and faulting in again for the next
// request); blocks as large as a big body get pages of their own, which go back as soon
// as they are freed. What a burst leaves is given back by the trim after it.
void keep_freed_request_memory();

// The share of one request: what it has taken from the budget, given back when the
// request is released (or the lease destroyed).
class budget_lease {
  public:
    budget_lease() = default;
    ~budget_lease() { release(); }
    budget_lease(const budget_lease&) = delete;
    budget_lease& operator=(const budget_lease&) = delete;

    // Makes the share at least `bytes`; false, with the share unchanged, when the
    // budget of `limit` bytes for all requests has no room for it.
    bool grow_to(uint64_t bytes, uint64_t limit);
    void release();
    uint64_t held() const { return held_; }

  private:
    uint64_t held_ = 0;
    uint64_t limit_ = 0;
};

}  // namespace velmora::server

// What steers the passes: what one step of a pass leaves for a later step, or for the next pass,
// to act on.
#pragma once

#include <cstddef>

namespace sync_core::mirror {

// The flags that steer a pass. The mirror holds them, so that what one pass leaves undone is
// there for the next; the fields marked "this pass" start afresh with each pass.
struct Steering {
  // Index rows of items no longer in the state database may be left over (a removal failed, a
  // pass ended between the feed and its sweeps, a delete sent took items along): the next pass
  // looks for them. True at start, as the last run may have ended anywhere. Set by the pass when a
  // feed page removes items and before it sends deletes; after a sweep, and after a pull that read
  // pages, it becomes removal_failed. Read by the sweep before the pull.
  bool sweep_due = true;
  // The last place_waiting left an item waiting for a move or delete queued here. Set by
  // place_waiting (and placing it calls); read by the pass once the queue is sent, to place it.
  bool held_back = false;
  // This pass: a removal failed and left its row. Set by the pass's let_go; read where the pass
  // sets sweep_due.
  bool removal_failed = false;
  // This page: an item kept aside with a folder now waits in to_place. Set by the pass's let_go;
  // read and cleared by the pass's placing of the page, which places it.
  bool placing_again = false;
  // This pass: how many feed pages the pull has handed over. Set by the page handler; read after
  // the pull, to tell whether the "placing pending" mark may go.
  std::size_t pages_handed = 0;
  // This pass: the last page handed over was placed whole (true before any). Set by the page
  // handler; read after the pull, for the same mark.
  bool page_placed = true;
};

}  // namespace sync_core::mirror

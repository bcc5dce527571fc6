// The node-list discipline shared by the seeding, the discharge and the split.
// Every insertion is at the head, so both kinds of list are last-in first-out.
#pragma once

#include "network/records.h"

namespace larch {

// \pre node is in no list.
inline void pushActive(NodeLists& lists, Node* node) {
  node->next = lists.firstActive;
  lists.firstActive = node;
}

// The sentinel is shared by every list of a run, also by lists that threads
// work on at once, so no operation writes it: its fields are never read as
// links, and a write to them would be a race.

// \pre node is in no list.
inline void pushInactive(NodeLists& lists, Node* node, Node* sentinel) {
  Node* oldHead = lists.firstInactive;
  node->next = oldHead;
  node->prev = sentinel;
  if (oldHead != sentinel) oldHead->prev = node;
  lists.firstInactive = node;
}

// \pre node is in this inactive list.
inline void unlinkInactive(NodeLists& lists, Node* node, Node* sentinel) {
  Node* const next = node->next;
  if (lists.firstInactive == node) {
    lists.firstInactive = next;
    if (next != sentinel) next->prev = sentinel;
  } else {
    node->prev->next = next;
    if (next != sentinel) next->prev = node->prev;
  }
}

// The lists of one range of nodes, made by the two pushes above, to be put in
// front of the lists of the ranges before it: so lists made range by range, on
// several threads, come out as one pass over all the nodes in order makes them.
struct RangeLists {
  NodeLists lists;
  Node* lastActive = nullptr;    // the first node pushed: where the active list ends
  Node* lastInactive = nullptr;  // likewise for the inactive list
  RangeLists() = default;
  explicit RangeLists(Node* sentinel) : lists{sentinel, sentinel} {}
  void active(Node* node) {
    if (!lastActive) lastActive = node;
    pushActive(lists, node);
  }
  void inactive(Node* node, Node* sentinel) {
    if (!lastInactive) lastInactive = node;
    pushInactive(lists, node, sentinel);
  }
};

// \pre every node of range comes after every node of into in node order.
inline void prependRange(NodeLists& into, const RangeLists& range, Node* sentinel) {
  if (range.lastActive) {
    range.lastActive->next = into.firstActive;
    into.firstActive = range.lists.firstActive;
  }
  if (range.lastInactive) {
    Node* const below = into.firstInactive;
    range.lastInactive->next = below;
    if (below != sentinel) below->prev = range.lastInactive;
    into.firstInactive = range.lists.firstInactive;
  }
}

// Forgets a whole inactive list without touching its nodes, whose links go
// stale until they are next inserted somewhere.
inline void discardInactive(NodeLists& lists, Node* sentinel) { lists.firstInactive = sentinel; }

}  // namespace larch

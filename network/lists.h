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

// Forgets a whole inactive list without touching its nodes, whose links go
// stale until they are next inserted somewhere.
inline void discardInactive(NodeLists& lists, Node* sentinel) { lists.firstInactive = sentinel; }

}  // namespace larch

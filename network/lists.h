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

// \pre node is in no list. When the list was empty this writes the sentinel's
// prev, which is scratch that nobody reads.
inline void pushInactive(NodeLists& lists, Node* node, Node* sentinel) {
  Node* oldHead = lists.firstInactive;
  node->next = oldHead;
  node->prev = sentinel;
  oldHead->prev = node;
  lists.firstInactive = node;
}

// \pre node is in this inactive list. Its successor may be the sentinel, whose
// prev is then written.
inline void unlinkInactive(NodeLists& lists, Node* node, Node* sentinel) {
  if (lists.firstInactive == node) {
    lists.firstInactive = node->next;
    node->next->prev = sentinel;
  } else {
    node->prev->next = node->next;
    node->next->prev = node->prev;
  }
}

// Forgets a whole inactive list without touching its nodes, whose links go
// stale until they are next inserted somewhere.
inline void discardInactive(NodeLists& lists, Node* sentinel) { lists.firstInactive = sentinel; }

}  // namespace larch

// Records of the flow network.
//
// One node per pixel (node i is the pixel with column-major linear index i),
// followed by three special nodes: sourceNode (label nodeCount, no arcs),
// sinkNode (label 0, no arcs) and sentinel, which ends every node list and
// stands for an empty one. There are no source or sink arcs: a pixel's supply
// for the current threshold is its signed excess.
//
// Arcs are grouped by tail node in node order: the arcs of node k are
// arcs[firstArc(k)] .. arcs[firstArc(k+1) - 1], so the tail is never stored and
// every scan stops at the next record's firstArc. The three special nodes all
// point at the extra, always-zero element arcs[arcCount].
//
// Index form and pointer form: while the network is built, firstArc, head and
// rev hold signed 64-bit indices; the seeding converts them to pointers, and no
// code after it reads an index.
#pragma once

#include <cstdint>

namespace larch {

struct Arc;
struct Node;

union ArcRef {
  std::int64_t index;  // build time: index in arcs (rev: 0 also means "unpaired")
  Arc* arc;            // from the seeding on
};

union NodeRef {
  std::int64_t index;  // build time: index in nodes
  Node* node;          // from the seeding on
};

struct Node {
  ArcRef firstArc;     // first arc of this node's range
  Arc* currentArc;     // build: emission cursor; solve: where the arc scan resumes
  double excess;       // > 0: supply still to push away; < 0: demand that can absorb flow
  std::int32_t label;  // distance label, 0..nodeCount (nodeCount: cut off, in no
                       // bucket); holds the neighbour bit mask while building
  Node* next;          // successor in the list that holds the node
  Node* prev;          // predecessor in an inactive list (sentinel for its head)
  std::uint16_t treePos;  // tree position of the threshold subproblem it belongs to
};

struct Arc {
  double resCap;  // residual capacity; residual only when > eps
  NodeRef head;   // head node
  ArcRef rev;     // the reverse arc: pushing over an arc lowers its resCap and
                  // raises rev's by the same amount
};

// A pair of node lists, both ending at sentinel (an empty list is a head equal
// to sentinel). The active list is singly linked through next; the inactive list
// is doubly linked through next and prev. buckets[label] holds the nodes of the
// subproblem being solved; stateBuckets[treePos] holds a subproblem that waits.
struct NodeLists {
  Node* firstActive;    // head of the active list
  Node* firstInactive;  // head of the inactive list
};
using Bucket = NodeLists;
using StateBucket = NodeLists;

// One column of the neighbourhood description.
struct OutEdge {
  double weight;        // capacity of every arc made from this column
  std::int32_t offset;  // linear index distance from a pixel to its neighbour
};

// The failure texts print these sizes, so they are part of the output.
static_assert(sizeof(Node) == 56, "Node must be 56 bytes");
static_assert(sizeof(Arc) == 24, "Arc must be 24 bytes");
static_assert(sizeof(Bucket) == 16, "Bucket must be 16 bytes");
static_assert(sizeof(StateBucket) == 16, "StateBucket must be 16 bytes");
static_assert(sizeof(OutEdge) == 16, "OutEdge must be 16 bytes");

}  // namespace larch

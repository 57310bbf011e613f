// A growable byte buffer made of a chain of 8192-byte blocks: the server's request and
// response buffers. The first node stands for the chain and is what callers hold; nodes
// belong to the chain. The content is the used part of each node in chain order;
// positions count from 0 over it, from the node passed in.
//
// Reads by position and searches resume from a node cursor that the chain keeps, so
// reading a chain byte after byte or searching it is linear in its length, not quadratic.
#pragma once

#include <cstddef>
#include <cstdint>

struct vcore_datanode;

// Where a walk through the chain last stopped: a node and the content position at which
// its used part begins. Only nodes whose every predecessor is full are remembered, since
// appends never change a full node; clear, reset and free change the chain's generation
// and so retire every cursor.
struct vcore_datanode_cursor {
  vcore_datanode* node;
  size_t start;
  uint64_t generation;
};

struct vcore_datanode {
  unsigned char* data;  // capacity bytes, zero-filled when the node is made or cleared
  int capacity;         // 8192
  int free;             // unused bytes at the end of data
  vcore_datanode* next;
  // Kept by the chain functions alone.
  vcore_datanode* first;         // the node vcore_datanode_new made
  uint64_t generation;           // of the chain, held by its first node
  vcore_datanode_cursor read;    // last position read through this node
  vcore_datanode_cursor tail;    // last node known to follow only full nodes
};

// One empty node; never null.
vcore_datanode* vcore_datanode_new();
// Releases node and every node behind it (a node inside a chain is unlinked first).
void vcore_datanode_free(vcore_datanode* node);
// Keeps the nodes, zeroes their blocks and empties them.
void vcore_datanode_clear(vcore_datanode* node);
// Releases the nodes behind node and clears it; returns node (null for null).
vcore_datanode* vcore_datanode_reset(vcore_datanode* node);

// Copies len bytes behind the content, adding nodes as needed; returns len. Node or bytes
// missing, len 0, or content that would pass INT_MAX bytes: nothing appended, 0; a
// negative len is returned as it is.
int vcore_datanode_append(vcore_datanode* node, const void* bytes, int len);
// The text without its terminator; the bytes appended (0 for a missing node or text).
int vcore_datanode_appendString(vcore_datanode* node, const char* text);
// The decimal text of value ("%d"); the bytes appended (0 for a missing node).
int vcore_datanode_appendInt(vcore_datanode* node, int value);
// Overwrites the content byte at position with "}" when 0 <= position < length.
void vcore_datanode_setByte(vcore_datanode* node, int position);

// The content length; 0 for null.
int vcore_datanode_length(vcore_datanode* node);
// The content byte at position; 0 outside 0..length-1 or for a missing node.
unsigned char vcore_datanode_getByte(vcore_datanode* node, int position);
// Copies the first min(len, length) bytes into out; their count. -10002: node or out
// missing, len <= 0.
int vcore_datanode_getData(vcore_datanode* node, void* out, int len);
// Copies min(len, length - start) bytes from start on; their count. -10002: node or out
// missing, start < 0, len < 0; -10004: start >= length.
int vcore_datanode_getSubData(vcore_datanode* node, int start, void* out, int len);

// The smallest position p >= start at which the count bytes follow in the content; -1 when
// there is none (and when fewer than count bytes follow start). -10002: node or bytes
// missing, count <= 0, start < 0.
int vcore_datanode_find(vcore_datanode* node, int start, const void* bytes, int count);
// find with the text's bytes; -10002 also for an empty text.
int vcore_datanode_findString(vcore_datanode* node, int start, const char* text);
// 1 when, after leading space, tab, CR and LF, the content continues with the len bytes;
// else 0 (also for a missing node or bytes, or len <= 0).
int vcore_datanode_startsWith(vcore_datanode* node, const void* bytes, int len);

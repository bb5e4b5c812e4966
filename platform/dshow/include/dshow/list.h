// CGenericList<T>: a doubly linked list of object pointers walked with
// POSITION cursors. The list holds pointers only: it never deletes the
// objects. Not thread-safe; callers lock.
//
//   POSITION pos = list.GetHeadPosition();
//   while (pos) { T *item = list.GetNext(pos); ... }   // GetNext advances pos
#pragma once

#include <new>

#include "dshow/unknown.h"

struct __POSITION;
typedef __POSITION *POSITION;

#define DEFAULTCACHE 10

class CBaseList : public CBaseObject {
 public:
  explicit CBaseList(LPCSTR name) : CBaseObject(name) {}
  ~CBaseList() override { RemoveAllNodes(); }

  int GetCount() const { return m_Count; }
  POSITION GetHeadPosition() const { return ToPos(m_pFirst); }
  POSITION GetTailPosition() const { return ToPos(m_pLast); }
  // The cursor after / before pos (null at the end).
  POSITION Next(POSITION pos) const { return pos ? ToPos(ToNode(pos)->next) : GetHeadPosition(); }
  POSITION Prev(POSITION pos) const { return pos ? ToPos(ToNode(pos)->prev) : GetTailPosition(); }

 protected:
  struct Node {
    Node *prev;
    Node *next;
    void *object;
  };
  static POSITION ToPos(Node *n) { return reinterpret_cast<POSITION>(n); }
  static Node *ToNode(POSITION p) { return reinterpret_cast<Node *>(p); }

  void *GetNextI(POSITION &pos) const {
    if (!pos) return nullptr;
    Node *n = ToNode(pos);
    pos = ToPos(n->next);
    return n->object;
  }
  void *GetPrevI(POSITION &pos) const {
    if (!pos) return nullptr;
    Node *n = ToNode(pos);
    pos = ToPos(n->prev);
    return n->object;
  }
  void *GetI(POSITION pos) const { return pos ? ToNode(pos)->object : nullptr; }
  POSITION FindI(void *object) const {
    for (Node *n = m_pFirst; n; n = n->next)
      if (n->object == object) return ToPos(n);
    return nullptr;
  }
  POSITION AddAfterI(Node *after, void *object) {
    Node *n = new (std::nothrow) Node{after, after ? after->next : m_pFirst, object};
    if (!n) return nullptr;
    if (n->next) n->next->prev = n; else m_pLast = n;
    if (after) after->next = n; else m_pFirst = n;
    ++m_Count;
    return ToPos(n);
  }
  void *RemoveI(POSITION pos) {
    if (!pos) return nullptr;
    Node *n = ToNode(pos);
    if (n->prev) n->prev->next = n->next; else m_pFirst = n->next;
    if (n->next) n->next->prev = n->prev; else m_pLast = n->prev;
    void *object = n->object;
    delete n;
    --m_Count;
    return object;
  }
  void RemoveAllNodes() {
    while (m_pFirst) RemoveI(ToPos(m_pFirst));
  }

  Node *m_pFirst = nullptr;
  Node *m_pLast = nullptr;
  int m_Count = 0;
};

template <class OBJECT>
class CGenericList : public CBaseList {
 public:
  // cItems, lock and alert are accepted for the familiar shape and ignored.
  explicit CGenericList(LPCSTR name, INT cItems = DEFAULTCACHE, BOOL lock = TRUE, BOOL alert = FALSE)
      : CBaseList(name) {
    (void)cItems, (void)lock, (void)alert;
  }

  OBJECT *GetHead() const { return static_cast<OBJECT *>(GetI(GetHeadPosition())); }
  OBJECT *GetTail() const { return static_cast<OBJECT *>(GetI(GetTailPosition())); }
  // The object at pos; pos moves to the next (or previous) one.
  OBJECT *GetNext(POSITION &pos) const { return static_cast<OBJECT *>(GetNextI(pos)); }
  OBJECT *GetPrev(POSITION &pos) const { return static_cast<OBJECT *>(GetPrevI(pos)); }
  OBJECT *Get(POSITION pos) const { return static_cast<OBJECT *>(GetI(pos)); }
  OBJECT *GetValid(POSITION pos) const { return Get(pos); }
  POSITION Find(OBJECT *object) const { return FindI(object); }

  // Each returns the new cursor, null when memory is short.
  POSITION AddHead(OBJECT *object) { return AddAfterI(nullptr, object); }
  POSITION AddTail(OBJECT *object) { return AddAfterI(m_pLast, object); }
  POSITION AddAfter(POSITION pos, OBJECT *object) { return pos ? AddAfterI(ToNode(pos), object) : AddHead(object); }
  POSITION AddBefore(POSITION pos, OBJECT *object) {
    return pos ? AddAfterI(ToNode(pos)->prev, object) : AddTail(object);
  }
  // Replaces the object at pos; returns the old one.
  OBJECT *Replace(POSITION pos, OBJECT *object) {
    if (!pos) return nullptr;
    OBJECT *old = static_cast<OBJECT *>(ToNode(pos)->object);
    ToNode(pos)->object = object;
    return old;
  }

  // Each returns the removed object (null when there was none).
  OBJECT *RemoveHead() { return static_cast<OBJECT *>(RemoveI(GetHeadPosition())); }
  OBJECT *RemoveTail() { return static_cast<OBJECT *>(RemoveI(GetTailPosition())); }
  OBJECT *Remove(POSITION pos) { return static_cast<OBJECT *>(RemoveI(pos)); }
  void RemoveAll() { RemoveAllNodes(); }
};

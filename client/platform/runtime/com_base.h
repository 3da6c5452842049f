// The root of the component interfaces: QueryInterface by GUID, AddRef and Release, with the
// HRESULTs of their Windows counterparts. ComPtr holds one counted reference; ComObject gives a
// class the counting and the query for its one interface. Counting is thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

#include "client/platform/runtime/hresult.h"

namespace sarnol {

struct GUID {
  std::uint32_t Data1;
  std::uint16_t Data2;
  std::uint16_t Data3;
  std::uint8_t Data4[8];

  friend constexpr bool operator==(const GUID& a, const GUID& b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i) {
      if (a.Data4[i] != b.Data4[i]) return false;
    }
    return true;
  }
};

class IUnknown {
 public:
  // {00000000-0000-0000-C000-000000000046}
  static constexpr GUID kIID = {
      0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

  // Stores an added reference to the object's interface `iid` in *out and gives S_OK, or stores
  // nullptr and gives E_NOINTERFACE (E_POINTER when out is null).
  virtual HRESULT QueryInterface(const GUID& iid, void** out) = 0;
  virtual std::uint32_t AddRef() = 0;
  virtual std::uint32_t Release() = 0;

 protected:
  ~IUnknown() = default;  // objects end through Release
};

// One counted reference to an interface (or nothing).
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(std::nullptr_t) {}
  // Takes an added reference to p.
  explicit ComPtr(T* p) : p_(p) {
    if (p_) p_->AddRef();
  }
  ComPtr(const ComPtr& other) : ComPtr(other.p_) {}
  ComPtr(ComPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  template <class U>
  ComPtr(const ComPtr<U>& other) : ComPtr(static_cast<T*>(other.Get())) {}
  ~ComPtr() { Reset(); }

  ComPtr& operator=(ComPtr other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }

  // Adopts a reference that the caller already holds (as QueryInterface hands it out).
  static ComPtr Attach(T* p) {
    ComPtr r;
    r.p_ = p;
    return r;
  }

  void Reset() {
    if (T* p = std::exchange(p_, nullptr)) p->Release();
  }
  T* Get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }

  friend bool operator==(const ComPtr& a, const ComPtr& b) { return a.p_ == b.p_; }

 private:
  T* p_ = nullptr;
};

// A new object of class C behind its interface (the first reference).
template <class C, class... Args>
ComPtr<C> MakeComObject(Args&&... args) {
  return ComPtr<C>(new C(std::forward<Args>(args)...));
}

// Asks `from` for interface I; an empty pointer when the object does not support it.
template <class I, class From>
ComPtr<I> QueryComInterface(const ComPtr<From>& from) {
  void* out = nullptr;
  if (!from || Failed(from->QueryInterface(I::kIID, &out))) return {};
  return ComPtr<I>::Attach(static_cast<I*>(out));
}

// Reference counting and QueryInterface for a class implementing interface I (which names its
// identifier as I::kIID). The object is deleted when the last reference goes.
template <class I>
class ComObject : public I {
 public:
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    if (!out) return E_POINTER;
    if (iid == IUnknown::kIID || iid == I::kIID) {
      AddRef();
      *out = static_cast<I*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  std::uint32_t AddRef() override { return ++refs_; }
  std::uint32_t Release() override {
    const std::uint32_t left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  ComObject() = default;
  virtual ~ComObject() = default;

 private:
  std::atomic<std::uint32_t> refs_{0};
};

}  // namespace sarnol

// ComPtr: holds one reference to a COM object and releases it at the end.
//
// The one smart pointer for COM objects in the module, its hosts and its
// tests. Taking a raw pointer (constructor, assignment) adds a reference, so
// a new object whose count starts at 0 gets its first one; Attach takes over
// a reference that the caller already holds and adds none.
#pragma once

#include <concepts>
#include <cstddef>
#include <utility>

#include <unknwn.h>

template <class T>
class ComPtr {
public:
    ComPtr() noexcept = default;
    ComPtr(std::nullptr_t) noexcept {}
    ComPtr(T* p) noexcept : m_p(p) { AddRefHeld(); }
    ComPtr(const ComPtr& other) noexcept : m_p(other.m_p) { AddRefHeld(); }
    template <class U>
        requires std::convertible_to<U*, T*>
    ComPtr(const ComPtr<U>& other) noexcept : m_p(other.Get()) {
        AddRefHeld();
    }
    ComPtr(ComPtr&& other) noexcept : m_p(std::exchange(other.m_p, nullptr)) {}
    template <class U>
        requires std::convertible_to<U*, T*>
    ComPtr(ComPtr<U>&& other) noexcept : m_p(other.Detach()) {}
    ~ComPtr() { Reset(); }

    ComPtr& operator=(ComPtr other) noexcept {
        Swap(other);
        return *this;
    }
    ComPtr& operator=(std::nullptr_t) noexcept {
        Reset();
        return *this;
    }

    T* Get() const noexcept { return m_p; }
    T* operator->() const noexcept { return m_p; }
    explicit operator bool() const noexcept { return m_p != nullptr; }

    // Where an out parameter delivers an interface: releases the one held.
    T** ReleaseAndGetAddressOf() noexcept {
        Reset();
        return &m_p;
    }
    // The same for the void** of QueryInterface and its kin.
    void** ReleaseAndGetVoidAddressOf() noexcept {
        return reinterpret_cast<void**>(ReleaseAndGetAddressOf());
    }
    // Where an out parameter delivers an interface into an empty pointer.
    T** GetAddressOf() noexcept { return &m_p; }

    // Releases the reference held; the count that Release left, 0 when
    // nothing was held.
    ULONG Reset() noexcept {
        T* const p = std::exchange(m_p, nullptr);
        return p != nullptr ? p->Release() : 0;
    }
    // Takes over a reference that the caller holds, without adding one.
    void Attach(T* p) noexcept {
        Reset();
        m_p = p;
    }
    // Hands the reference held over to the caller.
    T* Detach() noexcept { return std::exchange(m_p, nullptr); }
    void Swap(ComPtr& other) noexcept { std::swap(m_p, other.m_p); }

    // QueryInterface for U, into *pOther.
    template <class U>
    HRESULT As(ComPtr<U>* pOther) const noexcept {
        return m_p->QueryInterface(__uuidof(U), pOther->ReleaseAndGetVoidAddressOf());
    }

private:
    void AddRefHeld() const noexcept {
        if (m_p != nullptr) m_p->AddRef();
    }

    T* m_p = nullptr;
};

template <class T, class U>
bool operator==(const ComPtr<T>& a, const ComPtr<U>& b) noexcept {
    return a.Get() == b.Get();
}

template <class T>
bool operator==(const ComPtr<T>& p, std::nullptr_t) noexcept {
    return p.Get() == nullptr;
}

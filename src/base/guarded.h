#pragma once
// A value kept together with the lock that guards it, reachable only through that lock:
//
//   Guarded<Settings> settings;
//   auto s = settings.lock();          // held until `s` goes away
//   s->folder = ...;
//   bool on = settings.with([](const Settings& v) { return v.notify; });
//
// A const Guarded reads under a shared lock when its mutex has one (std::shared_mutex),
// under the plain lock otherwise. A GuardedRef hands a part of the value, with the same
// lock, to code that must not see the rest.

#include <concepts>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <type_traits>
#include <utility>

namespace mvr {

template <class Mutex>
concept SharedLockable = requires(Mutex& m) {
    m.lock_shared();
    m.unlock_shared();
};

// The lock a reader takes: shared where the mutex offers it.
template <class Mutex>
using ReaderLock = std::conditional_t<SharedLockable<Mutex>, std::shared_lock<Mutex>, std::unique_lock<Mutex>>;

// The value while its lock is held; the lock goes with this handle, which stays where it was
// made (no copy, no move), so the value cannot outlive the lock through it.
template <class T, class Lock>
class Locked {
public:
    using mutex_type = typename Lock::mutex_type;

    Locked(T& value, mutex_type& mutex) : lock_(mutex), value_(&value) {}
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

    T* operator->() const { return value_; }
    T& operator*() const { return *value_; }

    // Lets the lock go while waiting on `cv` and holds it again once `ready(value)` is true.
    template <class Cv, class Pred>
    void wait(Cv& cv, Pred ready) {
        cv.wait(lock_, [&] { return static_cast<bool>(std::invoke(ready, std::as_const(*value_))); });
    }

private:
    Lock lock_;
    T* value_;
};

template <class T, class Mutex>
class Guarded;

// A part of a Guarded value (or all of it) together with that value's lock. It owns neither;
// the Guarded it came from outlives it.
template <class T, class Mutex = std::mutex>
class GuardedRef {
public:
    using Handle = Locked<T, std::unique_lock<Mutex>>;

    Handle lock() const { return Handle(*value_, *mutex_); }
    template <class F>
    auto with(F&& f) const {
        Handle g = lock();
        return std::invoke(std::forward<F>(f), *g);
    }

private:
    template <class, class>
    friend class Guarded;
    GuardedRef(T& value, Mutex& mutex) : value_(&value), mutex_(&mutex) {}

    T* value_;
    Mutex* mutex_;
};

template <class T, class Mutex = std::mutex>
class Guarded {
public:
    using Handle = Locked<T, std::unique_lock<Mutex>>;
    using ReadHandle = Locked<const T, ReaderLock<Mutex>>;

    template <class... Args>
    requires std::constructible_from<T, Args...>
    explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    Handle lock() { return Handle(value_, mutex_); }
    ReadHandle lock() const { return ReadHandle(value_, mutex_); }

    // Runs `f` on the value under the lock and answers what it answers, by value.
    template <class F>
    auto with(F&& f) {
        Handle g = lock();
        return std::invoke(std::forward<F>(f), *g);
    }
    template <class F>
    auto with(F&& f) const {
        ReadHandle g = lock();
        return std::invoke(std::forward<F>(f), *g);
    }

    // Takes the lock and lets it go at once: whoever held it before this call has finished
    // with the value.
    void barrier() const { std::lock_guard<Mutex> l(mutex_); }

    GuardedRef<T, Mutex> ref() { return GuardedRef<T, Mutex>(value_, mutex_); }
    template <class U, class C>
    requires std::same_as<C, T> GuardedRef<U, Mutex> part(U C::*member) {
        return GuardedRef<U, Mutex>(value_.*member, mutex_);
    }

private:
    mutable Mutex mutex_;
    T value_;
};

}  // namespace mvr

#pragma once

// moc reads this header too (through model headers) and cannot parse <concepts> when it is
// the first standard header it meets.
#include <functional>
#include <utility>

#include <concepts>

namespace pontavo {

// When a field of an observable model tells its observers.
enum class Tell {
    OnChange, // a whole new value only when it differs from the old one
    Always,   // every assignment
};

// One observed field of a main-thread model. Assigning a whole new value with `set` tells the
// observers only on a real change (for values that compare, unless the field says Always);
// changing one entry in place with `edit` always tells, whether or not the entry changed.
// The model passes the emit of the field's change signal as `notify`.
template<typename T, Tell policy = std::equality_comparable<T> ? Tell::OnChange : Tell::Always>
class Observable {
public:
    explicit Observable(std::function<void()> notify, T initial = T()) :
        m_notify(std::move(notify)), m_value(std::move(initial)) {}

    Observable(const Observable&) = delete;
    Observable& operator=(const Observable&) = delete;

    const T& get() const { return m_value; }
    operator const T&() const { return m_value; }
    const T* operator->() const { return &m_value; }

    // Returns whether the observers were told.
    bool set(T value) {
        if constexpr (policy == Tell::OnChange) {
            static_assert(std::equality_comparable<T>, "a field that tells on change must compare");
            if (m_value == value) return false;
        }
        m_value = std::move(value);
        m_notify();
        return true;
    }

    // `change` edits the value in place (insert, replace or remove one entry).
    template<typename F>
        requires std::invocable<F&, T&>
    void edit(F&& change) {
        change(m_value);
        m_notify();
    }

private:
    std::function<void()> m_notify;
    T m_value;
};

} // namespace pontavo

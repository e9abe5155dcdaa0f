// A small cache of the last few entries made, each new one taking the place
// of the oldest.
#pragma once

#include "ref.hpp"

#include <utility>

namespace quorvantide {

template <class Entry, unsigned Size>
class Ring {
public:
    static constexpr unsigned kSize = Size;

    Entry* begin() noexcept { return entries_; }
    Entry* end() noexcept { return entries_ + Size; }
    const Entry* begin() const noexcept { return entries_; }
    const Entry* end() const noexcept { return entries_ + Size; }

    // Puts `entry` in place of the oldest one, let go of afterwards.
    Entry& put(Entry entry) noexcept {
        Entry& slot = entries_[next_++ % Size];
        replace(slot, std::move(entry));
        return slot;
    }

private:
    Entry entries_[Size] = {};
    unsigned next_ = 0;
};

}  // namespace quorvantide

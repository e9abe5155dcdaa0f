// The one container of the caches: a hash table whose lookups, additions
// and removals cost the same whatever the number of entries, in memory from
// PyMem. Running out of memory adds nothing and sets no exception: a cache
// that cannot grow leaves its fast path to the ordinary code.
//
// Open addressing with linear probing, at most half full; a removal shifts
// the entries after it back, so no marker of a removed entry ever slows a
// lookup. Each entry costs sizeof(Entry) plus two words (its hash and
// whether the slot is used), times two to four slots per entry.
#pragma once

#include "ref.hpp"

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

namespace quorvantide {

// A hash for an object compared by identity.
inline std::size_t identity_hash(const void* object) noexcept {
    std::uint64_t bits = reinterpret_cast<std::uintptr_t>(object) >> 4;
    bits *= 0x9E3779B97F4A7C15u;
    return static_cast<std::size_t>(bits ^ (bits >> 32));
}

template <class Entry>
class HashTable {
public:
    constexpr HashTable() noexcept = default;
    HashTable(HashTable&& other) noexcept
        : slots_(std::exchange(other.slots_, nullptr)),
          mask_(std::exchange(other.mask_, 0)),
          size_(std::exchange(other.size_, 0)) {}
    HashTable& operator=(HashTable&& other) noexcept {
        HashTable old(std::move(*this));
        slots_ = std::exchange(other.slots_, nullptr);
        mask_ = std::exchange(other.mask_, 0);
        size_ = std::exchange(other.size_, 0);
        return *this;
    }
    HashTable(const HashTable&) = delete;
    HashTable& operator=(const HashTable&) = delete;
    ~HashTable() { free(slots_, mask_); }

    std::size_t size() const noexcept { return size_; }

    // The first entry of `hash` that `match` accepts; null if none.
    template <class Match>
    Entry* find(std::size_t hash, Match&& match) const noexcept {
        if (!slots_) return nullptr;
        for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
            Slot& slot = slots_[i];
            if (!slot.used) return nullptr;
            if (slot.hash == hash && match(slot.entry)) return &slot.entry;
        }
    }

    // Adds `entry` beside any equal one. False when memory is short: then
    // nothing is added.
    bool add(std::size_t hash, Entry entry) noexcept {
        if ((size_ + 1) * 2 > capacity() && !grow()) return false;
        place(slots_, mask_, hash, std::move(entry));
        ++size_;
        return true;
    }

    // Removes the entry `found` points to (from find); what it held is let
    // go of once the table is whole again.
    void remove(Entry* found) noexcept {
        Slot* hole = reinterpret_cast<Slot*>(found);  // the entry is a slot's first member
        [[maybe_unused]] Entry gone = std::move(hole->entry);
        hole->entry.~Entry();
        hole->used = false;
        --size_;
        std::size_t i = static_cast<std::size_t>(hole - slots_);
        for (std::size_t j = (i + 1) & mask_; slots_[j].used; j = (j + 1) & mask_) {
            const std::size_t home = slots_[j].hash & mask_;
            // The entry at j stays if its home lies cyclically in (i, j].
            const bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
            if (stays) continue;
            new (&slots_[i].entry) Entry(std::move(slots_[j].entry));
            slots_[i].hash = slots_[j].hash;
            slots_[i].used = true;
            slots_[j].entry.~Entry();
            slots_[j].used = false;
            i = j;
        }
    }

private:
    struct Slot {
        union {
            Entry entry;
        };
        std::size_t hash;
        bool used;
        Slot() = delete;
        ~Slot() = delete;
    };

    std::size_t capacity() const noexcept { return slots_ ? mask_ + 1 : 0; }

    static void place(Slot* slots, std::size_t mask, std::size_t hash, Entry entry) noexcept {
        std::size_t i = hash & mask;
        while (slots[i].used) i = (i + 1) & mask;
        new (&slots[i].entry) Entry(std::move(entry));
        slots[i].hash = hash;
        slots[i].used = true;
    }

    bool grow() noexcept {
        const std::size_t count = slots_ ? (mask_ + 1) * 2 : 8;
        Slot* fresh = static_cast<Slot*>(PyMem_Calloc(count, sizeof(Slot)));
        if (!fresh) return false;
        Slot* old = std::exchange(slots_, fresh);
        const std::size_t old_mask = std::exchange(mask_, count - 1);
        if (old) {
            for (std::size_t i = 0; i <= old_mask; ++i) {
                if (!old[i].used) continue;
                place(slots_, mask_, old[i].hash, std::move(old[i].entry));
                old[i].entry.~Entry();
            }
            PyMem_Free(old);
        }
        return true;
    }

    // Entries are let go of after the table has been emptied.
    static void free(Slot* slots, std::size_t mask) noexcept {
        if (!slots) return;
        for (std::size_t i = 0; i <= mask; ++i)
            if (slots[i].used) slots[i].entry.~Entry();
        PyMem_Free(slots);
    }

    Slot* slots_ = nullptr;
    std::size_t mask_ = 0;
    std::size_t size_ = 0;
};

}  // namespace quorvantide

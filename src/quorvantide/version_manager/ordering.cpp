#include "ordering.hpp"

#include <algorithm>
#include <bit>
#include <memory>

namespace quorvantide::vm {

namespace {

using Keyed = KeyedStart;

bool later(const Keyed& a, const Keyed& b) noexcept { return a.key > b.key; }

void insertion_sort(Keyed* keyed, Py_ssize_t count) noexcept {
    for (Py_ssize_t i = 1; i < count; ++i) {
        const Keyed item = keyed[i];
        Py_ssize_t j = i;
        for (; j > 0 && later(item, keyed[j - 1]); --j) keyed[j] = keyed[j - 1];
        keyed[j] = item;
    }
}

}  // namespace

// Starts are spread over a range of time, so the keys are first dealt into
// buckets by their highest bits (a stable pass), leaving a few keys in each
// bucket to sort; that takes a few passes over the table where a comparison
// sort takes one per level of its merge.
void sort_keys_latest_first(KeyedStart* keyed, Py_ssize_t count) noexcept {
    constexpr Py_ssize_t kSmall = 64;
    if (count <= kSmall) return insertion_sort(keyed, count);
    std::uint64_t lowest = keyed[0].key, highest = keyed[0].key;
    for (Py_ssize_t i = 1; i < count; ++i) {
        lowest = std::min(lowest, keyed[i].key);
        highest = std::max(highest, keyed[i].key);
    }
    // About two keys a bucket, in a power of two of buckets, and no more
    // buckets than fit a fast cache.
    int bucket_bits = 1;
    while (bucket_bits < 16 && (Py_ssize_t{1} << (bucket_bits + 1)) < count) ++bucket_bits;
    const int range_bits = 64 - std::countl_zero(highest - lowest);
    const int shift = std::max(0, range_bits - bucket_bits);
    const Py_ssize_t buckets = Py_ssize_t{1} << bucket_bits;
    std::unique_ptr<Keyed[], decltype(&PyMem_Free)> dealt(PyMem_New(Keyed, count), PyMem_Free);
    std::unique_ptr<Py_ssize_t[], decltype(&PyMem_Free)> starts(PyMem_New(Py_ssize_t, buckets + 1), PyMem_Free);
    if (!dealt || !starts) return std::stable_sort(keyed, keyed + count, later);
    auto bucket_of = [&](const Keyed& item) { return static_cast<Py_ssize_t>((highest - item.key) >> shift); };
    std::fill(starts.get(), starts.get() + buckets + 1, 0);
    for (Py_ssize_t i = 0; i < count; ++i) ++starts[bucket_of(keyed[i]) + 1];
    for (Py_ssize_t b = 0; b < buckets; ++b) starts[b + 1] += starts[b];
    for (Py_ssize_t i = 0; i < count; ++i) dealt[starts[bucket_of(keyed[i])]++] = keyed[i];
    // starts[b] is now the end of bucket b, the start of bucket b + 1.
    Py_ssize_t begin = 0;
    for (Py_ssize_t b = 0; b < buckets; ++b) {
        const Py_ssize_t end = starts[b];
        if (end - begin <= kSmall)
            insertion_sort(dealt.get() + begin, end - begin);
        else
            std::stable_sort(dealt.get() + begin, dealt.get() + end, later);
        begin = end;
    }
    std::copy(dealt.get(), dealt.get() + count, keyed);
}

bool StartOrder::arrange(PyObject* table) noexcept {
    order();
    if (run_.latest_first()) return true;
    PyObject** entries = PySequence_Fast_ITEMS(table);
    if (run_.strictly_oldest_first()) {
        std::reverse(entries, entries + count_);
        return true;
    }
    std::unique_ptr<PyObject*[], decltype(&PyMem_Free)> given(PyMem_New(PyObject*, count_), PyMem_Free);
    if (!given) return false;
    std::copy(entries, entries + count_, given.get());
    for (Py_ssize_t place = 0; place < count_; ++place) entries[place] = given[source(place)];
    return true;
}

}  // namespace quorvantide::vm

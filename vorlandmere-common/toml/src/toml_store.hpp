// Storage behind a TOML document: a block store (memory handed out in
// order from large blocks, all freed with the document) and the containers
// of arrays and tables. Private to the reader and the document model.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "vorlandmere/toml/toml.hpp"

namespace vorlandmere::toml::detail {

class Arena {
public:
    Arena() = default;
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;

    void* allocate(std::size_t n, std::size_t align) {
        // align is a power of two
        std::size_t pad = (0 - reinterpret_cast<uintptr_t>(cur_)) & (align - 1);
        if (pad + n > left_) return fresh_block(n, align);
        std::byte* p = cur_ + pad;
        cur_ = p + n;
        left_ -= pad + n;
        return p;
    }

    // Uninitialized room for n objects of a trivially copyable type.
    template <class T>
    T* room(std::size_t n) {
        static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
        if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
        return static_cast<T*>(allocate(n * sizeof(T), alignof(T)));
    }

    std::string_view copy(std::string_view s) {
        if (s.empty()) return {};
        char* p = static_cast<char*>(allocate(s.size(), 1));
        std::memcpy(p, s.data(), s.size());
        return {p, s.size()};
    }

    // Arrays a table or array outgrew are kept for the next one of their
    // size: a document has many small tables, each grown a few times.
    // Sizes are 24 bytes times a power of two (arrays of values and of
    // members, capacities in powers of two); others are left unused.
    void recycle(void* p, std::size_t bytes) {
        int cls = size_class(bytes);
        if (cls < 0 || !p) return;
        *static_cast<void**>(p) = free_[cls];
        free_[cls] = p;
    }
    void* reuse(std::size_t bytes) {
        int cls = size_class(bytes);
        if (cls < 0 || !free_[cls]) return nullptr;
        void* p = free_[cls];
        free_[cls] = *static_cast<void**>(p);
        return p;
    }

    // Whether p points into memory of this store.
    bool owns(const void* p) const {
        auto* b = static_cast<const std::byte*>(p);
        for (const auto& block : blocks_)
            if (b >= block.data.get() && b < block.data.get() + block.size) return true;
        return false;
    }

    // Sizes the next block for a known amount of work (a document's text).
    void expect(std::size_t bytes) { next_ = std::clamp<std::size_t>(bytes, kMinBlock, kMaxBlock); }

private:
    static constexpr std::size_t kMinBlock = 4096;
    static constexpr std::size_t kMaxBlock = std::size_t{64} << 10;

    void* fresh_block(std::size_t n, std::size_t align) {
        // A request larger than a quarter of the usual block gets a block
        // of its own; the current block stays in use for the small ones.
        bool own = n + align > next_ / 4;
        std::size_t size = own ? n + align : next_;
        blocks_.push_back(Block{std::make_unique_for_overwrite<std::byte[]>(size), size});
        std::byte* base = blocks_.back().data.get();
        std::size_t pad = (0 - reinterpret_cast<uintptr_t>(base)) & (align - 1);
        if (!own) {
            cur_ = base + pad + n;
            left_ = size - pad - n;
            next_ = std::min(next_ * 2, kMaxBlock);
        }
        return base + pad;
    }

    static int size_class(std::size_t bytes) {
        if (bytes < 24 || bytes % 24) return -1;
        std::size_t units = bytes / 24;
        if (units & (units - 1)) return -1;
        return std::countr_zero(units);
    }

    struct Block {
        std::unique_ptr<std::byte[]> data;
        std::size_t size = 0;
    };

    std::array<void*, 64> free_{};
    std::vector<Block> blocks_;
    std::byte* cur_ = nullptr;
    std::size_t left_ = 0;
    std::size_t next_ = kMinBlock;
};

// How a table or array came to be, for TOML's rules on defining a table
// twice. Meaningful while a document is read.
inline constexpr uint8_t kExplicit = 1;  // defined by a header, or by dotted keys of an earlier section
inline constexpr uint8_t kFrozen = 2;    // an inline table or an array written as a value
inline constexpr uint8_t kAot = 4;       // an array of tables

struct Container {
    void* elems = nullptr;  // Value[] of an array, Member[] of a table
    uint32_t size = 0;
    uint32_t capacity = 0;
    // Key index of a large table while it is read (open addressing; a slot
    // holds the key's hash and its member position + 1, 0 is empty),
    // dropped once its keys are sorted.
    uint64_t* index = nullptr;
    uint32_t index_size = 0;
    uint8_t flags = 0;

    Value* items() const { return static_cast<Value*>(elems); }
    Member* members() const { return static_cast<Member*>(elems); }
};

// An empty container in the block store.
inline Container* new_container(Arena& arena, uint8_t flags = 0) {
    auto* c = new (arena.room<Container>(1)) Container{};
    c->flags = flags;
    return c;
}

struct Access {
    static Container* container(const Value& v) {
        return v.kind_ == Kind::Array || v.kind_ == Kind::Table ? static_cast<Container*>(v.data_) : nullptr;
    }
    static Value scalar(Kind kind, std::string_view text) {
        Value v;
        v.kind_ = kind;
        v.data_ = const_cast<char*>(text.data());
        v.size_ = static_cast<uint32_t>(text.size());
        return v;
    }
    static Value boolean(bool b) {
        Value v;
        v.kind_ = Kind::Boolean;
        v.boolean_ = b;
        return v;
    }
    static Value container_value(Kind kind, Container* c) {
        Value v;
        v.kind_ = kind;
        v.data_ = c;
        return v;
    }
    static void set_span(Value& v, Span s) {
        v.has_span_ = true;
        v.span_ = s;
    }
    static const void* data(const Value& v) { return v.data_; }
    static Arena& arena(Document& d);
    // The container of an array or table value, made when it has none.
    static Container* container_for(Arena& arena, Value& v);
    static void set_text(Document& d, std::string_view text);
};

// Empty arrays and inline tables written as values have no container: they
// are closed like every value, and a document has many of them.
inline uint8_t flags_of(const Value& v) {
    if (const Container* c = Access::container(v)) return c->flags;
    return v.kind() == Kind::Array || v.kind() == Kind::Table ? kFrozen : 0;
}

inline Container* Access::container_for(Arena& arena, Value& v) {
    if (!container(v)) v.data_ = new_container(arena);
    return container(v);
}

// Moves a container's elements to an array of at least `need` elements.
template <class T>
[[gnu::noinline]] T* regrow(Arena& arena, T* old, uint32_t size, uint32_t& capacity, std::size_t need) {
    static_assert(alignof(T) <= alignof(void*));
    if (need > UINT32_MAX) throw std::bad_alloc();
    std::size_t cap = std::max<std::size_t>(need, std::size_t{capacity} * 2);
    cap = std::min<std::size_t>(cap, UINT32_MAX);
    T* fresh = static_cast<T*>(arena.reuse(cap * sizeof(T)));
    if (!fresh) fresh = arena.room<T>(cap);
    // memcpy makes the objects it copies in reused memory
    if (size) std::memcpy(static_cast<void*>(fresh), old, std::size_t{size} * sizeof(T));
    arena.recycle(old, std::size_t{capacity} * sizeof(T));
    capacity = static_cast<uint32_t>(cap);
    return fresh;
}

// A container's element array with room for at least `need` elements.
template <class T>
T* grow(Arena& arena, T* old, uint32_t size, uint32_t& capacity, std::size_t need) {
    return need <= capacity ? old : regrow(arena, old, size, capacity, need);
}

}  // namespace vorlandmere::toml::detail

// Rules that compare a whole buffer's digest with constants, answered
// beside the rule engine rather than by it: the engine's hash module would
// compute the digest of every buffer for them, where the scan computes each
// digest once, in one read with the hash list's, on the scanning thread
// before the rule pass (the engine starts no thread of its own).
//
// Taken out is a disjunct of a rule's condition (the condition itself, or
// one of the terms its top level joins by `or`) made only of
// `hash.md5(0, filesize)`, `hash.sha1(0, filesize)` or
// `hash.sha256(0, filesize)` compared by == with a quoted constant (either
// side), `filesize` compared with a number (KB and MB too), `and`, `or` and
// parentheses, holding at least one digest. Its text in the source becomes
// `false`, so the engine still holds the rule, its metadata and its place,
// and the rule matches when what the engine says of the rest of the
// condition or a taken-out disjunct holds. The rule must not be private,
// its namespace must have no global rule and no rule of it may name it, and
// its source must import the hash module; anything else stays with the
// engine.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "vorlandmere/core/digests.hpp"

namespace vorlandmere::core {

// A digest expression over a buffer.
struct DigestNode {
    enum Kind : uint8_t { Or, And, Digest, Size } kind = Or;
    std::vector<DigestNode> parts;  // of Or and And
    // Digest: which, and the constant's bytes; a constant the engine's
    // lower-case text could never equal holds for no buffer.
    unsigned digest = 0;
    bool impossible = false;
    std::vector<uint8_t> value;
    // Size: filesize <op> number.
    enum Op : uint8_t { Lt, Le, Gt, Ge, Eq, Ne } op = Eq;
    uint64_t number = 0;

    bool holds(uint64_t size, const BufferDigests& d) const;
    unsigned kinds() const;  // the digests it reads
};

struct DigestRule {
    std::string ns, identifier;
    std::vector<DigestNode> disjuncts;  // taken out of its condition
};

// Takes the digest disjuncts out of `sources` (namespace, text), in place,
// keeping every other byte and every line where it was.
std::vector<DigestRule> take_digest_rules(std::vector<std::pair<std::string, std::string>>& sources);

}  // namespace vorlandmere::core

// Leaf certificates for BBS hosts, signed by Kelmor's CA on demand and kept
// in a bounded in-memory cache that every worker shares.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "tls/ca_store.h"

// Longest validity of a leaf, as browsers accept it.
inline constexpr int kLeafDays = 397;
// Hosts whose leaf the cache keeps; the least recently used goes first.
inline constexpr size_t kLeafCacheHosts = 256;

struct LeafCert {
    X509Ptr cert;
    PkeyPtr key;
};

// Mints a leaf for `host` signed by `ca`: its own EC P-256 key, subject CN and
// SAN dNSName the host (lower-cased), EKU serverAuth, keyUsage digitalSignature,
// valid from an hour ago for kLeafDays, random 128-bit serial. Nothing checks
// that the CA permits the host: the caller decides which hosts get one.
// Returns 0, or -1 (stderr line).
[[nodiscard]] int MintLeaf(const CaAuthority& ca, std::string_view host, LeafCert* out);

// Thread-safe cache of leaves by host (compared without case).
class LeafCache {
  public:
    explicit LeafCache(const CaAuthority* ca, size_t capacity = kLeafCacheHosts)
        : ca_(ca), capacity_(capacity) {}
    // The leaf for `host`, minted when it is not cached; nullptr when minting
    // failed. The leaf stays valid for its holder after the cache drops it.
    [[nodiscard]] std::shared_ptr<const LeafCert> Get(std::string_view host);
    [[nodiscard]] size_t Size();
    // Leaves minted so far (a cached host does not count again).
    [[nodiscard]] size_t MintCount();

  private:
    using Order = std::list<std::string>;
    struct Slot {
        std::shared_ptr<const LeafCert> leaf;
        Order::iterator age;
    };
    const CaAuthority* ca_;
    size_t capacity_;
    std::mutex mu_;
    Order order_;  // front: most recently used
    std::unordered_map<std::string, Slot> slots_;
    size_t minted_ = 0;
};

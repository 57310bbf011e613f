// A request's form pairs as views into the request itself: the body is walked once, no
// value is copied, and the request must outlive the fields (the worker keeps it until the
// answer is written).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/field_reader.h"

class FormFields final : public api::FieldReader {
 public:
  // The body's name=value& pairs, stored as ParseReqContent_Ex stores them in its map: a
  // name is read up to a zero byte and kept to 63 characters, an empty name is not stored,
  // the first pair of a name (or of a name with the same hash) wins, and the walk ends at a
  // pair without "=" or "&". Time and memory grow linearly with the body.
  void readBody(std::string_view body);

  // A value up to its first zero byte, as the map's copy of it ended there.
  [[nodiscard]] std::optional<std::string_view> field(std::string_view name) const override;
  // The value whole, zero bytes included.
  [[nodiscard]] std::optional<std::string_view> rawField(std::string_view name) const override;

  struct Pair {
    std::string_view name;   // up to a zero byte; compared by its first 63 characters
    std::string_view value;  // as sent, zero bytes included
  };
  const std::vector<Pair>& pairs() const { return pairs_; }

 private:
  void store(std::string_view name, std::string_view value);
  const Pair* find(std::string_view name) const;

  // The name hashes seen, for a duplicate check in constant time: open addressing in one
  // flat table, four bytes a slot.
  class HashSet {
   public:
    // False when the hash is already there.
    [[nodiscard]] bool insert(int hash);

   private:
    static constexpr uint32_t kEmpty = 0;
    static bool place(std::vector<uint32_t>& slots, uint32_t key);
    void grow();
    std::vector<uint32_t> slots_;
    size_t used_ = 0;
    bool hasEmptyKey_ = false;  // the one key that cannot sit in a slot
  };

  std::vector<Pair> pairs_;
  HashSet hashes_;  // of each stored pair's whole name
};

// Checks that request is a POST with an end of head and reads its body's pairs into fields:
// 0; -1051 not a POST; -1052 no end of head.
[[nodiscard]] int server_readForm(std::string_view request, FormFields& fields);
// The fields would outlive a request that ends with the call.
int server_readForm(std::string&& request, FormFields& fields) = delete;

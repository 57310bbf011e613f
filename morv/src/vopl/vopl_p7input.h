// A SignedData handed in as DER (used in place) or as Base64 text, told apart by its first
// byte: DER begins with 0x30, the Base64 text of a SEQUENCE with "M".
#pragma once

#include <vector>

namespace vopl {

class P7Input {
 public:
  // 0, or the Base64 decoder's code (-10002 for a text that decodes to nothing).
  [[nodiscard]] int open(const unsigned char* p7, int len);
  const unsigned char* data() const { return data_; }
  int len() const { return len_; }

 private:
  std::vector<unsigned char> decoded_;
  const unsigned char* data_ = nullptr;
  int len_ = 0;
};

}  // namespace vopl

// Symmetric ciphers by algorithm id: SM4 ECB and CBC (the library's own implementation,
// run through EVP as cipher records of its own), two- and three-key triple DES, AES-256,
// AES-128 CBC and RC4, with three padding modes on top of EVP.
//
// Padding modes (vopl_symc_setPadding):
//   0 PKCS#7 padding (the default of a new context);
//   1 zero padding: encryption completes a last partial block with zero bytes (no extra
//     block when the data fill whole blocks); decryption drops the trailing zero bytes of
//     the last block, keeping at least its first byte;
//   2 none: the data must fill whole blocks.
// A stream cipher (RC4) ignores the mode but still refuses an unknown one at the final step.
//
// Results are byte counts (>= 0) or negative codes (vcore_errors.h, vopl_errors.h).
// Lengths are ints at this interface; outputs are never written beyond nmaxout.
#pragma once

#include <openssl/evp.h>

// One row of the cipher registry. The key, IV and block lengths are those of the cipher.
struct vopl_symc_alg {
  int kid;          // algorithm id (vopl_algids.h)
  int nid;          // OpenSSL NID; 1000 and 1001 are the library's private SM4 numbers
  const char* name;
  const char* oid;  // dotted OID text, or nullptr
  int cbc;          // 1 for a CBC mode cipher
};

// The library's private numbers for its SM4 records. They are not OpenSSL NIDs (OpenSSL 3
// gives these numbers to other objects) and never reach OpenSSL.
constexpr int kVoplSymcNidSm4Ecb = 1000;
constexpr int kVoplSymcNidSm4Cbc = 1001;

// The registry row of kid, or nullptr (logged with -152302).
const vopl_symc_alg* vopl_symc_alg_kid2Cipher(int kid);

// The EVP cipher of kid: the library's SM4 records for 312 and 313, OpenSSL's cipher
// otherwise (RC4 loads OpenSSL's legacy provider, with the default one, once per process).
// nullptr when kid has no row or OpenSSL has no such cipher (logged with -152302).
// The records are created once, thread-safely, and live as long as the process.
const EVP_CIPHER* vopl_symc_alg_kid2EvpCipher(int kid);

// A cipher operation under way.
struct vopl_symc_ctx;

// A new context for kid in the direction enc (1 encrypt, 0 decrypt) with padding mode 0.
// key holds the cipher's key length; iv its IV length (nullptr: an all-zero IV for a CBC
// cipher; unused by ECB and RC4). nullptr when key is missing, kid has no cipher or
// OpenSSL refuses the key (all logged). Release with vopl_symc_free.
vopl_symc_ctx* vopl_symc_new(int kid, const unsigned char* key, const unsigned char* iv,
                             int enc);

// Stores the padding mode (any value; an unknown one fails at vopl_symc_final with
// -152303). Call before the first update. 0, or -10002 without a context.
int vopl_symc_setPadding(vopl_symc_ctx* ctx, int mode);

// Feeds nin bytes; writes the whole blocks that are ready (a partial block waits for more
// input; a decryption in modes 0 and 1 keeps its last whole block back for the final step)
// and returns their length. in and out may be the same buffer, and out may trail in within
// one buffer (decryption in place over several updates); out ahead of in and overlapping
// it is refused (-152311). -10002 for a missing ctx, in or out or nin, nmaxout <= 0;
// -10003 when nmaxout cannot hold the blocks (nothing written, nothing consumed);
// -152311 when the cipher fails.
int vopl_symc_update(vopl_symc_ctx* ctx, const unsigned char* in, int nin, unsigned char* out,
                     int nmaxout);

// Finishes by direction and padding mode and returns the bytes written (at most one
// block). -10002 for a missing ctx or out or nmaxout < 0 (0 is allowed); -152301 when
// nmaxout cannot hold the last block (nothing written; a later call with room writes it);
// -152303 unknown padding mode; -152312 bad PKCS#7 padding or a partial last block in mode
// 0 decryption; -152320 a partial block left in modes 1 and 2 (mode 1 encryption excepted).
int vopl_symc_final(vopl_symc_ctx* ctx, unsigned char* out, int nmaxout);

// Releases a context and wipes what it holds; nullptr is ignored.
void vopl_symc_free(vopl_symc_ctx* ctx);

// One-shot: new, setPadding, update, final, free. The total output length, or -10002 for
// a missing key, in or out or nin, nmaxout <= 0, -152313 when no context could be made,
// or the code of the failing step.
int vopl_symc_xxcrypt(int kid, const unsigned char* key, const unsigned char* iv, int padding,
                      const unsigned char* in, int nin, unsigned char* out, int nmaxout,
                      int enc);
int vopl_symc_encrypt(int kid, const unsigned char* key, const unsigned char* iv, int padding,
                      const unsigned char* in, int nin, unsigned char* out, int nmaxout);
int vopl_symc_decrypt(int kid, const unsigned char* key, const unsigned char* iv, int padding,
                      const unsigned char* in, int nin, unsigned char* out, int nmaxout);

/*
 * Verifies minisign signatures with OpenSSL's Ed25519 and BLAKE2b-512. minisign_verify reads the
 * key and signature texts as lines, after file_text removes one Base64 layer when needed. It
 * checks sizes, algorithm tags and key id. It then verifies the data signature, over the
 * BLAKE2b-512 digest in the pre-hashed form and over the raw data otherwise. Last, it verifies the
 * global signature over the signature bytes followed by the trusted comment.
 */
#include "shell/webkit/minisign.h"

#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/base64.h"

namespace tovali::shell::webkit {
namespace {

// The file text, decoding one layer of Base64 when it is not already a minisign file.
std::string file_text(std::string_view text) {
  // Text that fails to decode becomes empty, which gives too few lines and an "invalid" error
  // below.
  if (text.starts_with("untrusted comment:")) return std::string(text);
  std::string compact;
  for (char c : text)
    if (c != '\n' && c != '\r' && c != ' ') compact += c;
  auto decoded = base64::decode(compact);
  if (!decoded) return {};
  return std::string(decoded->begin(), decoded->end());
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // Splits on '\n' and drops a trailing '\r'; a final newline adds no empty line because the loop
  // stops once start reaches the end.
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return lines;
}

bool ed25519_verify(std::span<const uint8_t> pk, std::span<const uint8_t> sig, std::span<const uint8_t> msg) {
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pk.data(), pk.size());
  if (!key) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool good = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
              EVP_DigestVerify(ctx, sig.data(), sig.size(), msg.data(), msg.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return good;
}

bool blake2b512(std::span<const uint8_t> data, uint8_t out[64]) {
  unsigned len = 0;
  return EVP_Digest(data.data(), data.size(), out, &len, EVP_blake2b512(), nullptr) == 1 && len == 64;
}

}  // namespace

Result<void> minisign_verify(std::string_view public_key, std::string_view signature, std::span<const uint8_t> data) {
  auto key_lines = lines_of(file_text(public_key));
  if (key_lines.size() < 2) return err("invalid update public key");
  auto key = base64::decode(key_lines[1]);
  // 42 bytes: a 2-byte algorithm tag, an 8-byte key id and a 32-byte public key, as the offsets
  // below read them.
  if (!key || key->size() != 42 || (*key)[0] != 'E' || (*key)[1] != 'd') return err("invalid update public key");

  auto sig_lines = lines_of(file_text(signature));
  if (sig_lines.size() < 4 || !sig_lines[2].starts_with("trusted comment: "))
    return err("invalid update signature: not a minisign signature");
  auto sig = base64::decode(sig_lines[1]);
  auto global = base64::decode(sig_lines[3]);
  // 74 bytes: 2-byte algorithm tag, 8-byte key id, 64-byte Ed25519 signature.
  if (!sig || sig->size() != 74 || !global || global->size() != 64)
    return err("invalid update signature: not a minisign signature");
  // Bytes 2 to 9 of both are the key id.
  if (std::memcmp(sig->data() + 2, key->data() + 2, 8) != 0)
    return err("the update signature was made with another key");

  std::span<const uint8_t> pk(key->data() + 10, 32);
  std::span<const uint8_t> sig_bytes(sig->data() + 10, 64);
  // The tag "ED" means the signature covers the BLAKE2b-512 digest of the data; "Ed" means it
  // covers the data itself.
  bool prehashed = (*sig)[0] == 'E' && (*sig)[1] == 'D';
  bool legacy = (*sig)[0] == 'E' && (*sig)[1] == 'd';
  if (!prehashed && !legacy) return err("invalid update signature: unknown algorithm");
  bool good = false;
  if (prehashed) {
    uint8_t digest[64];
    good = blake2b512(data, digest) && ed25519_verify(pk, sig_bytes, std::span<const uint8_t>(digest, 64));
  } else {
    good = ed25519_verify(pk, sig_bytes, data);
  }
  if (!good) return err("the update package does not match its signature");

  std::string comment = sig_lines[2].substr(std::strlen("trusted comment: "));
  // The global signature covers the 64 signature bytes followed by the comment text, so a comment
  // taken from another signature fails here.
  std::vector<uint8_t> signed_comment(sig_bytes.begin(), sig_bytes.end());
  signed_comment.insert(signed_comment.end(), comment.begin(), comment.end());
  if (!ed25519_verify(pk, *global, signed_comment)) return err("the update signature's trusted comment was altered");
  return ok();
}

}  // namespace tovali::shell::webkit

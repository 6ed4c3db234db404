/*
 * Makes Ed25519 key pairs, signs files and checks detached signatures, with the keys kept on disk
 * as hex text. Signing and verifying both start by turning a key file into raw bytes in secret
 * memory and checking its length, and only then read the file concerned. Failures travel back as
 * text in the Expected result, while the closing message goes to the stream in the seams.
 * libsodium generates keys and signs; OpenSSL verifies and supplies the big-number arithmetic that
 * tests whether a public key decodes to a curve point.
 */
#include "zizaru/cli/keygen.hpp"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "agent/identity/unicode_text.hpp"
#include "base/hex.hpp"
#include "base/secret.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"

namespace tavrel::zizaru {
namespace {

namespace fs = std::filesystem;
using Failure = base::Expected<void, std::string>;

constexpr std::string_view kSeedFileName = "signing-key.seed";
constexpr std::string_view kPubFileName = "signing-key.pub";
// DER SubjectPublicKeyInfo of an Ed25519 key, up to the 32 key bytes.
constexpr std::array<std::uint8_t, 12> kSpkiPrefix = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                                       0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};

std::string errno_text(int error) { return fmt::format("{} (os error {})", std::strerror(error), error); }

// mkdir with every missing ancestor; an existing directory is fine, a file in the way is not.
int create_dir_all(const fs::path& dir) {
  // An empty path stands for the current directory, so there is nothing to make. It is also the
  // parent of a one-part relative path, which ends the recursion.
  if (dir.empty()) return 0;
  if (::mkdir(dir.c_str(), 0777) == 0) return 0;
  int error = errno;
  // Only a missing ancestor is repaired. For `a/b/c` with just `a` present, the first mkdir fails
  // with ENOENT, the recursive call makes `a/b`, and the second mkdir makes `c`. The root is its
  // own parent and must not recurse.
  if (error == ENOENT && dir.has_relative_path() && dir.parent_path() != dir) {
    if (const int parent = create_dir_all(dir.parent_path()); parent != 0) return parent;
    if (::mkdir(dir.c_str(), 0777) == 0) return 0;
    error = errno;
  }
  struct stat st {};
  // stat follows symbolic links, so a link to a directory is accepted. This also covers a
  // directory that another process made in the meantime. Otherwise mkdir's saved error is
  // returned, because stat may have changed errno.
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  return error;
}

// Returns 0 once all bytes are written, or the errno of the call that failed. A short write is
// followed by another for the rest: of 64 bytes offered and 40 accepted, the span keeps the last
// 24.
int write_all(const std::function<ssize_t(int, const void*, size_t)>& write, int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      // Interrupted by a signal before any byte moved: the span is unchanged, so the same call is
      // repeated.
      if (errno == EINTR) continue;
      return errno;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return 0;
}

const std::function<ssize_t(int, const void*, size_t)>& plain_write() {
  static const std::function<ssize_t(int, const void*, size_t)> write = [](int fd, const void* data, size_t size) {
    return ::write(fd, data, size);
  };
  return write;
}

// Creates or truncates `path` with the default mode for new files and writes `bytes`.
Failure write_public_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return base::unexpected(errno_text(errno));
  if (const int error = write_all(plain_write(), fd.get(), bytes); error != 0) return base::unexpected(errno_text(error));
  // Some file systems report a delayed write error only at close, so its result decides success
  // too.
  if (fd.close() != 0) return base::unexpected(errno_text(errno));
  return {};
}

// The private key file: never through a symbolic link planted at its name, and 0600 before the
// first key byte lands, so that no moment exists where the key sits in a readable file.
Failure write_seed_file(const fs::path& path, std::span<const std::uint8_t> hex_text, const KeyToolSeams& seams) {
  // O_NOFOLLOW concerns the last path component only; links among the parent directories are still
  // followed.
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return base::unexpected(errno_text(errno));
  // The mode passed to open applies only to a file it creates, and O_TRUNC keeps an existing
  // file's bits. A key file left at 0644 is therefore tightened here, while it is still empty.
  if (seams.seed_fchmod(fd.get(), 0600) != 0) return base::unexpected(errno_text(errno));
  if (const int error = write_all(seams.seed_write, fd.get(), hex_text); error != 0) {
    return base::unexpected(errno_text(error));
  }
  if (fd.close() != 0) return base::unexpected(errno_text(errno));
  return {};
}

// Lower-case hex of `bytes` into `out` (twice as long), so that a secret's text can live in wiped memory.
void hex_into(std::span<const std::uint8_t> bytes, std::span<std::uint8_t> out) {
  constexpr char kDigits[] = "0123456789abcdef";
  // Byte 0xa7 at index 3 puts 'a' in out[6] and '7' in out[7]. No terminator is written.
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = static_cast<std::uint8_t>(kDigits[bytes[i] >> 4]);
    out[2 * i + 1] = static_cast<std::uint8_t>(kDigits[bytes[i] & 0x0f]);
  }
}

// The whole file into wiped memory: key files hold secrets, and a growing std::string would leave
// copies behind.
base::Expected<base::LockedSecret, std::string> read_wiped(const fs::path& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return base::unexpected(errno_text(errno));
  // Large enough for a key file of 64 or 88 digits without growing.
  base::LockedSecret buffer(256);
  std::size_t used = 0;
  for (;;) {
    // A full buffer would make the next read ask for 0 bytes, and its result of 0 would pass for
    // the end of the file. The larger buffer is locked memory as well, so growth leaves no copy in
    // the ordinary heap.
    if (used == buffer.size()) {
      base::LockedSecret bigger(buffer.size() * 2);
      std::copy_n(buffer.data(), used, bigger.data());
      buffer = std::move(bigger);
    }
    const ssize_t n = ::read(fd.get(), buffer.data() + used, buffer.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::unexpected(errno_text(errno));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  // Trimmed to the bytes read, so that size() means the file's length and not the buffer's
  // capacity.
  return base::LockedSecret(std::span<const std::uint8_t>(buffer.data(), used));
}

// For messages and signatures, which are not secret, so an ordinary vector will do. The whole file
// is held at once because the signing and verifying calls take the message in one piece. An empty
// file gives an empty vector, not an error.
base::Expected<std::vector<std::uint8_t>, std::string> read_bytes(const fs::path& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return base::unexpected(errno_text(errno));
  std::vector<std::uint8_t> bytes;
  std::array<std::uint8_t, 65536> chunk{};
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::unexpected(errno_text(errno));
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + n);
  }
  return bytes;
}

// The decoder's text, with a byte past ASCII shown as the character of that code point (U+0080 to
// U+00FF), so that the message stays UTF-8.
std::string hex_error_text(const base::HexError& error) {
  const auto byte = static_cast<unsigned char>(error.character);
  if (error.kind != base::HexErrorKind::kInvalidCharacter || byte < 0x80) return error.message();
  // Two-byte UTF-8 form: 0xc3 becomes 0xc3 0x83, which is U+00C3. The raw byte alone would make
  // the message invalid UTF-8.
  const char shown[] = {static_cast<char>(0xc0 | (byte >> 6)), static_cast<char>(0x80 | (byte & 0x3f)), '\0'};
  return fmt::format("Invalid character '{}' at position {}", shown, error.index);
}

// A key file: UTF-8 text, trimmed of Unicode white space, decoded as hex into wiped memory.
base::Expected<base::LockedSecret, std::string> read_key_file(const fs::path& path) {
  auto raw = read_wiped(path);
  if (!raw) return base::unexpected(std::move(raw.error()));
  // Both views point into `raw`, which must live until decoding ends.
  const std::string_view text(reinterpret_cast<const char*>(raw->data()), raw->size());
  if (!base::is_valid_utf8(text)) return base::unexpected(std::string("stream did not contain valid UTF-8"));
  const std::string_view trimmed = agent::trim_unicode_whitespace(text);
  // 64 digits make 32 bytes and 88 make 44. The length is not judged here; run_sign and run_verify
  // each apply their own rule.
  base::LockedSecret key(trimmed.size() / 2);
  if (auto decoded = base::hex_decode_into(trimmed, key.span()); !decoded) {
    return base::unexpected(hex_error_text(decoded.error()));
  }
  return key;
}

struct BnDeleter {
  void operator()(BIGNUM* n) const { BN_free(n); }
};
struct BnCtxDeleter {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnDeleter>;

// A new BIGNUM has the value 0. Throwing on failure spares the arithmetic below a null test for
// each number.
Bn bn() {
  Bn n(BN_new());
  if (!n) throw std::bad_alloc();
  return n;
}

struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Takes the oldest entry of this thread's OpenSSL error queue and drops the others, so that a
// later failure cannot report a stale one.
std::string openssl_error_text() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  std::array<char, 256> text{};
  ERR_error_string_n(code, text.data(), text.size());
  return text.data();
}

// 1 valid, 0 not valid; an error when OpenSSL could not run the check at all.
base::Expected<bool, std::string> ed25519_verify(std::span<const std::uint8_t, 32> key,
                                                 std::span<const std::uint8_t> message,
                                                 std::span<const std::uint8_t> signature) {
  std::unique_ptr<EVP_PKEY, PkeyDeleter> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  // Ed25519 does its own hashing, so the digest argument must be null, and the check must use the
  // one-shot EVP_DigestVerify.
  if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return base::unexpected("signature error: " + openssl_error_text());
  }
  // An empty vector's data() may be null, so a real address is passed instead; the length stays 0
  // and the byte is not read.
  static constexpr std::uint8_t kNothing = 0;
  const std::uint8_t* data = message.empty() ? &kNothing : message.data();
  const int verdict = EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data, message.size());
  // A rejected signature can leave entries in the error queue, which unrelated OpenSSL calls on
  // this thread would then find.
  ERR_clear_error();
  return verdict == 1;
}

}  // namespace

fs::path signature_path(const fs::path& file) {
  fs::path out = file;
  // `+=` extends the file name itself, where `/` would name a child called `.sig`.
  out += ".sig";
  return out;
}

bool is_edwards25519_point(std::span<const std::uint8_t, 32> encoded) {
  std::unique_ptr<BN_CTX, BnCtxDeleter> ctx(BN_CTX_new());
  if (!ctx) throw std::bad_alloc();
  // p = 2^255 - 19 and d = -121665 / 121666 mod p.
  Bn p = bn(), d = bn(), y = bn(), y2 = bn(), u = bn(), v = bn(), w = bn(), e = bn(), r = bn(), t = bn();
  // A new number is 0, so setting bit 255 gives 2^255, and taking off 19 gives p.
  BN_set_bit(p.get(), 255);
  BN_sub_word(p.get(), 19);
  BN_set_word(t.get(), 121666);
  // d is built as the inverse of 121666, times 121665, reduced mod p and then subtracted from p,
  // which supplies the minus sign.
  BN_mod_inverse(d.get(), t.get(), p.get(), ctx.get());
  BN_mul_word(d.get(), 121665);
  BN_mod(d.get(), d.get(), p.get(), ctx.get());
  BN_sub(d.get(), p.get(), d.get());

  // The encoding is little-endian with x's sign in the top bit.
  std::array<std::uint8_t, 32> be{};
  std::reverse_copy(encoded.begin(), encoded.end(), be.begin());
  // After the reversal the encoding's last byte comes first, so this clears x's sign. Only the
  // existence of x is tested, and both signs share the same x².
  be[0] &= 0x7f;
  BN_bin2bn(be.data(), static_cast<int>(be.size()), t.get());
  // The 19 encodings from p to 2^255 - 1 are reduced to 0 to 18 rather than refused.
  BN_nnmod(y.get(), t.get(), p.get(), ctx.get());

  BN_mod_sqr(y2.get(), y.get(), p.get(), ctx.get());
  BN_one(t.get());
  BN_mod_sub(u.get(), y2.get(), t.get(), p.get(), ctx.get());  // y² - 1
  BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), ctx.get());
  BN_mod_add(v.get(), v.get(), t.get(), p.get(), ctx.get());  // d·y² + 1, never 0: d is no square
  // y = 1 and y = p - 1 end here. Euler's criterion would give 0 for them instead of 1 and so
  // refuse two valid points.
  if (BN_is_zero(u.get())) return true;                         // x = 0
  if (BN_mod_inverse(w.get(), v.get(), p.get(), ctx.get()) == nullptr) return false;
  BN_mod_mul(w.get(), u.get(), w.get(), p.get(), ctx.get());  // x² candidate
  // Euler's criterion: w is a square exactly when w^((p-1)/2) = 1.
  BN_sub(e.get(), p.get(), t.get());
  // t still holds 1, so e was p - 1, an even number that the shift halves exactly.
  BN_rshift1(e.get(), e.get());
  BN_mod_exp(r.get(), w.get(), e.get(), p.get(), ctx.get());
  return BN_is_one(r.get()) == 1;
}

// The directory comes first, so trouble with the path is reported before a key is made. The seed
// file is written before the public one, and a failure at the second leaves the new seed file in
// place.
base::Expected<void, std::string> run_keygen(const KeygenOptions& options, const KeyToolSeams& seams) {
  if (const int error = create_dir_all(options.output); error != 0) return base::unexpected(errno_text(error));
  base::SecretArray<crypto_sign_SEEDBYTES> seed;
  base::SecretArray<crypto_sign_SECRETKEYBYTES> secret;
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> public_key{};
  // The seed is the whole private key: libsodium's 64-byte secret key is derived from it, so only
  // the seed is stored and run_sign derives the rest again.
  randombytes_buf(seed.data(), seed.size());
  crypto_sign_seed_keypair(public_key.data(), secret.data(), seed.data());

  // The hex digits reveal as much as the seed itself, so they get the same kind of memory.
  base::SecretArray<2 * crypto_sign_SEEDBYTES> seed_hex;
  hex_into(seed.span(), seed_hex.span());
  std::vector<std::uint8_t> spki(kSpkiPrefix.begin(), kSpkiPrefix.end());
  spki.insert(spki.end(), public_key.begin(), public_key.end());
  const std::string pub_hex = base::hex_encode(spki);

  const fs::path seed_path = options.output / kSeedFileName;
  const fs::path pub_path = options.output / kPubFileName;
  if (auto written = write_seed_file(seed_path, seed_hex.span(), seams); !written) return written;
  if (auto written = write_public_file(pub_path, {reinterpret_cast<const std::uint8_t*>(pub_hex.data()), pub_hex.size()});
      !written) {
    return written;
  }
  *seams.err << "keypair generated:\n  private: " << seed_path.string() << "\n  public:  " << pub_path.string() << '\n';
  seams.err->flush();
  return {};
}

base::Expected<void, std::string> run_sign(const SignOptions& options, const KeyToolSeams& seams) {
  auto seed = read_key_file(options.key);
  if (!seed) return base::unexpected(std::move(seed.error()));
  // Must come before the key pair is derived, since crypto_sign_seed_keypair reads 32 bytes
  // whatever the buffer holds.
  if (seed->size() != crypto_sign_SEEDBYTES) return base::unexpected(std::string("signing key must be 32 bytes"));
  auto message = read_bytes(options.file);
  if (!message) return base::unexpected(std::move(message.error()));

  base::SecretArray<crypto_sign_SECRETKEYBYTES> secret;
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> public_key{};
  crypto_sign_seed_keypair(public_key.data(), secret.data(), seed->data());
  std::array<std::uint8_t, crypto_sign_BYTES> signature{};
  // The length pointer may be null because an Ed25519 signature has a fixed size of 64 bytes.
  crypto_sign_detached(signature.data(), nullptr, message->data(), message->size(), secret.data());

  const fs::path sig_path = signature_path(options.file);
  if (auto written = write_public_file(sig_path, signature); !written) return written;
  *seams.err << "signature: " << sig_path.string() << '\n';
  seams.err->flush();
  return {};
}

// A signature that does not match is the value false, with its own printed line. Errors are kept
// for input that cannot be read or has the wrong form, and then nothing is printed here.
base::Expected<bool, std::string> run_verify(const VerifyOptions& options, const KeyToolSeams& seams) {
  auto decoded = read_key_file(options.pubkey);
  if (!decoded) return base::unexpected(std::move(decoded.error()));
  // The DER form's 12-byte prefix is not examined: its last 32 bytes are the key.
  if (decoded->size() != 32 && decoded->size() != 32 + kSpkiPrefix.size()) {
    return base::unexpected(std::string("public key must be 32 or 44 bytes"));
  }
  std::array<std::uint8_t, 32> key{};
  // The offset is 0 for a 32-byte key and 12 for a 44-byte one, so one copy serves both forms.
  std::copy_n(decoded->data() + decoded->size() - key.size(), key.size(), key.begin());
  // ed25519_verify answers false for any refusal, so a key that names no point needs its own test
  // to get its own message.
  if (!is_edwards25519_point(key)) {
    return base::unexpected(std::string("signature error: Cannot decompress Edwards point"));
  }
  auto message = read_bytes(options.file);
  if (!message) return base::unexpected(std::move(message.error()));
  auto signature = read_bytes(options.sig);
  if (!signature) return base::unexpected(std::move(signature.error()));
  // The signature file is taken raw, without trimming or hex decoding: a trailing line feed makes
  // 65 bytes and is refused.
  if (signature->size() != crypto_sign_BYTES) return base::unexpected(std::string("signature must be 64 bytes"));

  auto valid = ed25519_verify(key, *message, *signature);
  if (!valid) return valid;
  *seams.err << (*valid ? "verification: OK" : "verification: FAILED") << '\n';
  seams.err->flush();
  return valid;
}

}  // namespace tavrel::zizaru

#pragma once
// keygen, sign and verify: an Ed25519 key pair written as two hex text files, a detached signature
// of any file, and its check against a public key. Local files only; messages go to the error
// stream, nothing to standard output.
//
// Files: `signing-key.seed` holds the 32-byte private key as 64 lower-case hex digits (mode 0600),
// `signing-key.pub` the 44-byte DER SubjectPublicKeyInfo as 88 hex digits, and FILE.sig the 64 raw
// signature bytes. Key files are read as UTF-8 text, trimmed of Unicode white space and decoded as
// hex of either letter case.
//
// Every error is one line for "error: {}"; a system error carries its own text, never the path.

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iostream>
#include <ostream>
#include <span>
#include <string>

#include "base/expected.hpp"
#include "zizaru/cli/cli.hpp"

namespace tavrel::zizaru {

// Where the commands print, and the two descriptor calls that make `signing-key.seed`, which a
// test replaces to watch their order and to fail one (a replacement reports failure as the system
// call does: -1 with errno set). `err` must outlive the call.
struct KeyToolSeams {
  std::ostream* err = &std::cerr;
  std::function<int(int fd, mode_t mode)> seed_fchmod = [](int fd, mode_t mode) { return ::fchmod(fd, mode); };
  std::function<ssize_t(int fd, const void* data, size_t size)> seed_write = [](int fd, const void* data,
                                                                                 size_t size) {
    return ::write(fd, data, size);
  };
};

// Creates the output directory (and its missing ancestors), makes a fresh key pair from the
// system's random source and writes both files, replacing an existing pair. The private key file
// is opened without following a symbolic link and is 0600 before any key byte reaches it.
base::Expected<void, std::string> run_keygen(const KeygenOptions& options, const KeyToolSeams& seams = {});

// Signs the whole file with the private key file's key and writes `signature_path(file)`.
// Errors: the key file's read, UTF-8 or hex error; "signing key must be 32 bytes"; the file's read
// error; the signature's write error.
base::Expected<void, std::string> run_sign(const SignOptions& options, const KeyToolSeams& seams = {});

// Whether the signature is valid for the file under the public key (32 raw bytes, or 44 whose last
// 32 are the key), by standard Ed25519 verification: S below the group order and the recomputed R
// equal to the signature's, small-order keys accepted. Prints "verification: OK" or
// "verification: FAILED". Errors: the key file's read, UTF-8 or hex error; "public key must be 32
// or 44 bytes"; "signature error: Cannot decompress Edwards point"; the read errors of the file and
// the signature; "signature must be 64 bytes".
base::Expected<bool, std::string> run_verify(const VerifyOptions& options, const KeyToolSeams& seams = {});

// FILE with ".sig" appended to its file name: release.tar.gz.sig, manifest.sig, .profile.sig.
std::filesystem::path signature_path(const std::filesystem::path& file);

// Whether the 32-byte encoding names a point of edwards25519: y (the low 255 bits, reduced mod p)
// must make (y² − 1) / (d·y² + 1) a square mod p.
bool is_edwards25519_point(std::span<const std::uint8_t, 32> encoded);

}  // namespace tavrel::zizaru

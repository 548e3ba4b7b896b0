// Helpers for tests that need signatures: keys made on the spot, key files, a signing
// daemon run as a real process on a free loopback port, and local signing and
// verification with the crypto library to check the daemon's work independently.
//
// Signing bytes under key 7 in a test:
//   sealixtest::TempDir keys;
//   auto key = sealixtest::make_dsa_key();
//   sealixtest::write_private_pem(keys.file("7.pem"), key.get());
//   sealixtest::Daemon daemon(keys.path());
//   Sealix* client = sealix_create(daemon.address().c_str(), 0, 5.0);
//   sealix_sign(client, 7, data, n, signature, &sigsize);
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "process_harness.h"
#include "sealix/openssl_owners.h"

namespace sealixtest {

using sealix_ssl::Pkey;

// A fresh DSA key with a 1024-bit p and a 160-bit q (40-byte signatures); throws
// std::runtime_error on failure.
Pkey make_dsa_key();
// A fresh Ed25519 key; throws std::runtime_error on failure.
Pkey make_ed25519_key();

// Write the private key, the public key, or a self-signed certificate of the key as PEM;
// throw std::runtime_error on failure.
void write_private_pem(const std::string& path, EVP_PKEY* key);
void write_public_pem(const std::string& path, EVP_PKEY* key);
void write_certificate_pem(const std::string& path, EVP_PKEY* key);
// Writes text to a file; throws std::runtime_error on failure.
void write_file(const std::string& path, const std::string& text);

// Signs locally as the daemon does: DSA with SHA-1 giving r||s (each as long as q), or
// Ed25519. Throws std::runtime_error on failure.
std::vector<uint8_t> local_sign(EVP_PKEY* key, std::span<const uint8_t> data);
// Verifies locally; true when the signature is good.
bool local_verify(EVP_PKEY* key, std::span<const uint8_t> data, std::span<const uint8_t> signature);

// A new directory under the system's temporary directory, removed with its contents.
using TempDir = testharness::TempDir;

// A sealixd process on a loopback port, stopped (SIGTERM, then SIGKILL after a hang
// limit) when destroyed.
class Daemon {
public:
    // Starts the daemon on keydir with the extra arguments; address "HOST:PORT" (port 0:
    // a free port); its standard error goes to log_path when that is not empty. Throws
    // std::runtime_error when it does not report its address within the hang limit.
    explicit Daemon(const std::string& keydir, std::vector<std::string> extra = {},
                    const std::string& address = "127.0.0.1:0", const std::string& log_path = "");
    ~Daemon();
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    // "HOST:PORT" that the daemon listens on.
    const std::string& address() const { return m_address; }
    uint16_t port() const { return m_port; }
    pid_t pid() const { return m_process ? m_process->pid() : -1; }
    // Sends the signal and waits for the exit within the hang limit. Returns the wait
    // status, or nothing when the process did not end (it is then killed).
    std::optional<int> stop(int signo);

private:
    std::unique_ptr<testharness::Process> m_process;
    std::string m_address;
    uint16_t m_port = 0;
};

}  // namespace sealixtest

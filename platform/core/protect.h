// Protected storage of a secret that has to sit in a configuration file (the
// database password): sealed with a random key of the user, kept in
// $XDG_CONFIG_HOME/zurplatform/secret.key (else ~/.config/...), so that the
// file alone does not give the secret away. The stored text is one line of
// printable ASCII.
#pragma once

#include <string>

namespace zur {

// Seals clear under the user's key, making the key on first use. Two calls
// with the same secret give different texts. False when the key cannot be had
// (for instance a key file readable by others, of the wrong size or of another
// owner, which is never replaced); stored is untouched then.
bool ProtectSecret(const std::string& clear, std::string& stored);

// True when stored carries the marker of a protected secret.
bool IsProtectedSecret(const std::string& stored);

enum class UnprotectStatus {
    NotProtected, // no marker: a secret written by hand, passed through as it is
    Opened,
    Failed, // marked, but damaged, altered or sealed under another key
};

// On Failed, clear is empty. Nothing is ever logged.
UnprotectStatus UnprotectSecret(const std::string& stored, std::string& clear);

} // namespace zur

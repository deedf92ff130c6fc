/*
 * Carries out one load, save or remove on an account's keychain item and turns the platform's
 * status into a StoreResult or a HelperFailure. Each operation opens a Session first, which
 * switches prompting off, and takes its queries from it. The session owns the authentication
 * context those queries point to, so it has to outlive the calls that use them. A missing item is
 * not a failure: load answers not_found, save creates the item and remove answers ok.
 */
#include "keyward/keychain_store.h"

namespace keyward {
namespace {

using platform::Owned;
using platform::Platform;
using platform::Status;

// StoreResult holds its status as a view, so these must refer to text that lasts as long as the
// program.
constexpr std::string_view kOK = "ok";
constexpr std::string_view kNotFound = "not_found";

std::unexpected<HelperFailure> keychainFailure(Status status) {
  return std::unexpected(HelperFailure::keychain(status));
}

// What every operation starts from: the process's keychain interaction off, and
// a context that refuses interaction too, so a locked keychain or an item that
// wants authentication fails at once instead of prompting.
class Session {
 public:
  static Outcome<Session> open(Platform& platform, std::string_view accountID) {
    if (Status status = platform.setUserInteractionAllowed(false); status != platform::kSuccess) {
      return keychainFailure(status);
    }
    platform::Copied context = platform.createAuthenticationContext();
    // Owned before the status is looked at, so a context that comes with a failure status is still
    // released.
    Owned owned(platform, context.object);
    // A null context can come with a success status; kAllocationFailed stands in then, so that the
    // failure does not carry status 0.
    if (context.status != platform::kSuccess || !owned) {
      return keychainFailure(context.status != platform::kSuccess ? context.status
                                                                  : platform::kAllocationFailed);
    }
    return Session(std::move(owned), accountID);
  }

  // The query borrows both the context and the account text, so use it only while this session and
  // the caller's accountID are alive.
  [[nodiscard]] platform::ItemQuery query() const {
    return {kCredentialService, accountID_, context_.get()};
  }

 private:
  Session(Owned context, std::string_view accountID)
      : context_(std::move(context)), accountID_(accountID) {}

  Owned context_;
  std::string_view accountID_;
};

}  // namespace

Outcome<StoreResult> loadCredential(Platform& platform, std::string_view accountID) {
  auto session = Session::open(platform, accountID);
  if (!session) {
    return std::unexpected(session.error());
  }
  platform::Copied found = platform.copyMatchingData(session->query());
  Owned value(platform, found.object);
  // Has to come before the general check, which would turn a missing item into a keychain failure.
  if (found.status == platform::kItemNotFound) {
    return StoreResult{kNotFound, std::nullopt};
  }
  if (found.status != platform::kSuccess) {
    return keychainFailure(found.status);
  }
  // The keychain call itself succeeded, so there is no failing status to report and an unusable
  // value becomes invalidRequest.
  if (!value || platform.kindOf(value.get()) != platform::Kind::data) {
    return std::unexpected(HelperFailure::invalidRequest());
  }
  std::span<const std::uint8_t> bytes = platform.dataBytes(value.get());
  if (bytes.empty() || bytes.size() > kMaxRecordBytes) {
    return std::unexpected(HelperFailure::invalidRequest());
  }
  // Copied out because the span points into `value`, which is released on return.
  return StoreResult{kOK, Bytes(bytes.begin(), bytes.end())};
}

Outcome<StoreResult> saveCredential(Platform& platform, std::string_view accountID,
                                    std::span<const std::uint8_t> record) {
  auto session = Session::open(platform, accountID);
  if (!session) {
    return std::unexpected(session.error());
  }
  // Update first so an existing item keeps its accessibility class.
  Status status = platform.updateData(session->query(), record);
  // Only a missing item leads to an add, whose status then replaces the update's. Any other update
  // failure is reported unchanged.
  if (status == platform::kItemNotFound) {
    status = platform.addData(session->query(), record);
  }
  if (status != platform::kSuccess) {
    return keychainFailure(status);
  }
  return StoreResult{kOK, std::nullopt};
}

Outcome<StoreResult> removeCredential(Platform& platform, std::string_view accountID) {
  auto session = Session::open(platform, accountID);
  if (!session) {
    return std::unexpected(session.error());
  }
  Status status = platform.deleteItem(session->query());
  if (status != platform::kSuccess && status != platform::kItemNotFound) {
    return keychainFailure(status);
  }
  return StoreResult{kOK, std::nullopt};
}

Outcome<StoreResult> performKeychainStep(Platform& platform, const Request& request) {
  switch (request.operation) {
    case Operation::load:
      return loadCredential(platform, request.accountID);
    case Operation::save:
      // Checked before the dereference below, and before any keychain call is made.
      if (!request.record) {
        return std::unexpected(HelperFailure::invalidRequest());
      }
      return saveCredential(platform, request.accountID, *request.record);
    case Operation::remove:
      return removeCredential(platform, request.accountID);
  }
  // Reached only when the operation holds a value outside the cases above.
  return std::unexpected(HelperFailure::invalidRequest());
}

}  // namespace keyward

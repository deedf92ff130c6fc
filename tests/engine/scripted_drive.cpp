/*
 * Stands in for a network drive by running functions that the test supplies. A client first logs
 * its call in the shared ScriptedDrive, then copies the current script out under the lock and runs
 * it with the lock released, so a script may log, replace scripts or block in a Gate without
 * deadlock. Clients and connectors hold a plain reference or pointer to the drive, so it must
 * outlive them.
 */
#include "tests/engine/scripted_drive.h"

#include <algorithm>

namespace nimbrel::test_support {

// Counts the call before it waits, so waitForArrivals sees calls that are still held. open_ is
// never reset: a call that comes after open() finds the condition already true, yet still counts.
std::expected<void, net::ContextError> Gate::pass(const net::Context& ctx) {
  std::unique_lock<std::mutex> lock(mu_);
  ++arrivals_;
  // Held calls and waitForArrivals share this condition variable, so waking just one waiter could
  // pick a held call and leave the test asleep.
  changed_.notify_all();
  return ctx.wait(lock, changed_, [this] { return open_; });
}

void Gate::open() {
  std::lock_guard<std::mutex> guard(mu_);
  open_ = true;
  changed_.notify_all();
}

// arrivals_ is a running total that nothing resets. After two calls have been awaited, waiting for
// two more means asking for 4.
bool Gate::waitForArrivals(std::size_t count, std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> lock(mu_);
  return net::Context::background()
      .withTimeout(bound)
      .wait(lock, changed_, [&] { return arrivals_ >= count; })
      .has_value();
}

class ScriptedDrive::Client : public providers::Provider {
 public:
  Client(ScriptedDrive& drive, std::string credential)
      : drive_(drive), credential_(std::move(credential)) {}

 protected:
  // Logs the call, then runs the script.
  template <class Script>
  auto run(Script ScriptedDrive::* member, std::string_view operation, const net::Context& ctx,
           std::string_view first, std::string_view second) {
    // The scripts take const std::string&, to which a string_view does not convert implicitly.
    std::string a(first), b(second);
    // Logged before the script runs, so a call that is held in a Gate or fails already shows in
    // calls().
    drive_.log(std::string(operation) + " " + a + " " + b);
    return drive_.load(member)(ctx, a, b);
  }

 public:
  // A renewed credential overrides that of every client, old or new, while Name() keeps the
  // original: after renewCredential("b"), the client of "a" reports "b" but is still named
  // "drive:a".
  std::string Credential() override {
    return drive_.load(&ScriptedDrive::renewed_).value_or(credential_);
  }
  providers::Result<std::vector<providers::Entry>> List(const net::Context& ctx,
                                                        std::string_view folderID,
                                                        std::string_view path) override {
    return run(&ScriptedDrive::list_, "list", ctx, folderID, path);
  }
  std::string Name() override { return "drive:" + credential_; }
  providers::Result<providers::Link> Resolve(const net::Context& ctx, std::string_view fileID,
                                             std::string_view path) override {
    return run(&ScriptedDrive::resolve_, "resolve", ctx, fileID, path);
  }
  std::string Root() override { return "root"; }

 protected:
  ScriptedDrive& drive_;
  const std::string credential_;
};

class ScriptedDrive::CapableClient final : public Client,
                                           public providers::ThumbnailCapability,
                                           public providers::RefreshLinkCredentialsCapability,
                                           public providers::InvalidateCapability,
                                           public providers::ObserveResponseCapability {
 public:
  using Client::Client;

  void Invalidate(std::string_view fileID, std::string_view purpose) override {
    drive_.log("invalidate " + std::string(fileID) + " " + std::string(purpose));
  }
  void ObserveResponse(const net::Response& response) override {
    drive_.log("observe " + std::to_string(response.status) + " " + response.request.url);
    // observe_ starts empty and calling an empty std::function throws, hence the test. The other
    // scripts are called unchecked, so they must not be set to an empty function.
    if (auto script = drive_.load(&ScriptedDrive::observe_)) script(response);
  }

  providers::Result<providers::Link> Thumbnail(const net::Context& ctx, std::string_view fileID,
                                               std::string_view path) override {
    return run(&ScriptedDrive::thumbnail_, "thumbnail", ctx, fileID, path);
  }
  providers::Link RefreshLinkCredentials(const providers::Link& link) override {
    auto refreshed = link;
    // Read at the time of the refresh, so a link resolved before a renewal gets the new
    // credential.
    refreshed.Headers["Cookie"] = Credential();
    return refreshed;
  }
};

ScriptedDrive::ScriptedDrive()
    : connect_([this](const net::Context&, const connectionRequest& request) {
        return Connected{client(request.credential), std::nullopt};
      }),
      list_([](const net::Context&, const std::string&, const std::string&) {
        return std::vector<providers::Entry>{};
      }),
      resolve_([](const net::Context&, const std::string& fileID, const std::string&) {
        return providers::Link{"https://drive.example/" + fileID, {}, std::nullopt};
      }),
      thumbnail_([](const net::Context&, const std::string& fileID, const std::string&) {
        return providers::Link{"https://drive.example/thumbnail/" + fileID, {}, std::nullopt};
      }) {}

void ScriptedDrive::onConnect(ConnectScript script) {
  store(&ScriptedDrive::connect_, std::move(script));
}

void ScriptedDrive::onList(ListScript script) {
  store(&ScriptedDrive::list_, std::move(script));
}

void ScriptedDrive::onResolve(LinkScript script) {
  store(&ScriptedDrive::resolve_, std::move(script));
}

void ScriptedDrive::onThumbnail(LinkScript script) {
  store(&ScriptedDrive::thumbnail_, std::move(script));
}

void ScriptedDrive::onObserve(ObserveScript script) {
  store(&ScriptedDrive::observe_, std::move(script));
}

void ScriptedDrive::renewCredential(std::string credential) {
  // store deduces T from both arguments, so the string has to be wrapped to match the optional
  // member.
  store(&ScriptedDrive::renewed_, std::optional<std::string>(std::move(credential)));
}

// The script is looked up at each connect, so onConnect also affects connectors handed out
// earlier.
Connector ScriptedDrive::connector() {
  return [this](const net::Context& ctx, const connectionRequest& request) {
    log("connect " + request.credential);
    return load(&ScriptedDrive::connect_)(ctx, request);
  };
}

std::unique_ptr<providers::Provider> ScriptedDrive::client(std::string credential,
                                                           bool withCapabilities) {
  if (withCapabilities) return std::make_unique<CapableClient>(*this, std::move(credential));
  return std::make_unique<Client>(*this, std::move(credential));
}

std::vector<std::string> ScriptedDrive::calls() const {
  std::lock_guard<std::mutex> guard(mu_);
  return calls_;
}

// The prefix must end at a space, so "list" does not match a longer word. It may span several
// words: "observe 200" counts just the responses with that status. The size check comes first to
// keep the index in range.
std::size_t ScriptedDrive::count(std::string_view operation) const {
  std::lock_guard<std::mutex> guard(mu_);
  return static_cast<std::size_t>(std::count_if(calls_.begin(), calls_.end(), [&](const auto& c) {
    return c.starts_with(operation) && c.size() > operation.size() && c[operation.size()] == ' ';
  }));
}

void ScriptedDrive::log(std::string call) {
  std::lock_guard<std::mutex> guard(mu_);
  calls_.push_back(std::move(call));
}

}  // namespace nimbrel::test_support

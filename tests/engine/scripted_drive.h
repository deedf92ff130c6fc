// A drive whose clients answer as the test scripts them, for engine tests
// without a network, and a gate that holds provider calls midway.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrel/connectors.h"
#include "nimbrel/providers/provider.h"

namespace nimbrel::test_support {

// Calls that pass it wait until the test opens it.
class Gate {
 public:
  // Counts the arrival, then waits until the gate is open or ctx ends.
  std::expected<void, net::ContextError> pass(const net::Context& ctx);
  void open();
  // Whether `count` calls have arrived within `bound`.
  [[nodiscard]] bool waitForArrivals(std::size_t count,
                                     std::chrono::milliseconds bound = std::chrono::seconds(10));

 private:
  std::mutex mu_;  // guards the members below; a leaf lock
  std::condition_variable changed_;
  bool open_ = false;
  std::size_t arrivals_ = 0;
};

// Clients of one drive share its script, which the test may change at any
// time. Every operation a client runs is logged, in order.
class ScriptedDrive {
 public:
  using ConnectScript = std::function<Connected(const net::Context&, const connectionRequest&)>;
  using ListScript = std::function<providers::Result<std::vector<providers::Entry>>(
      const net::Context&, const std::string& folderID, const std::string& path)>;
  using LinkScript = std::function<providers::Result<providers::Link>(
      const net::Context&, const std::string& fileID, const std::string& path)>;
  using ObserveScript = std::function<void(const net::Response&)>;

  ScriptedDrive();

  // Each replaces one behaviour from now on. By default a connect makes a
  // client of the request's credential, a listing is empty, and a file
  // resolves to "https://drive.example/<file id>" (thumbnails under
  // "/thumbnail/") with no headers and no expiry.
  void onConnect(ConnectScript script);
  void onList(ListScript script);
  void onResolve(LinkScript script);
  void onThumbnail(LinkScript script);
  // Runs on every response shown to a client; by default nothing happens.
  void onObserve(ObserveScript script);
  // From now on every client reports this credential, as after a renewal.
  void renewCredential(std::string credential);

  // Runs the connect script.
  [[nodiscard]] Connector connector();
  // A client as a successful connect makes it: its credential is the one
  // given (until a renewal), its name "drive:" and that credential, its root
  // "root". With capabilities it also offers Thumbnail, Invalidate,
  // ObserveResponse, and RefreshLinkCredentials, which sets the header
  // "Cookie" to the credential.
  [[nodiscard]] std::unique_ptr<providers::Provider> client(std::string credential,
                                                            bool withCapabilities = true);

  // "list FOLDER PATH", "resolve FILE PATH", "thumbnail FILE PATH",
  // "invalidate FILE PURPOSE", "observe STATUS URL" and "connect CREDENTIAL",
  // in the order the calls started.
  [[nodiscard]] std::vector<std::string> calls() const;
  [[nodiscard]] std::size_t count(std::string_view operation) const;

 private:
  class Client;
  class CapableClient;

  void log(std::string call);
  // Members are set and read under the lock; scripts run outside it, on copies.
  template <class T>
  void store(T ScriptedDrive::* member, T value) {
    std::lock_guard<std::mutex> guard(mu_);
    this->*member = std::move(value);
  }
  template <class T>
  [[nodiscard]] T load(T ScriptedDrive::* member) const {
    std::lock_guard<std::mutex> guard(mu_);
    return this->*member;
  }

  mutable std::mutex mu_;  // guards the members below; a leaf lock, not held across scripts
  ConnectScript connect_;
  ListScript list_;
  LinkScript resolve_;
  LinkScript thumbnail_;
  ObserveScript observe_;
  std::optional<std::string> renewed_;
  std::vector<std::string> calls_;
};

}  // namespace nimbrel::test_support

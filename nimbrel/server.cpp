/*
 * Builds the process's server record, taking asset transport settings and stream limit from one
 * Capacity.
 */
#include "nimbrel/server.h"

namespace nimbrel {

server::server(std::string secret, net::CurlStreamTransportSettings assetSettings,
               std::size_t maxStreams)
    : secret(std::move(secret)), assets(std::move(assetSettings), maxStreams) {
  // Set in the body because connectors is declared, so initialized, before assets, whose downloads
  // it needs.
  connectors = providerConnectors({.downloads = &assets.downloads});
}

std::unique_ptr<server> newServer(std::string secret, const Capacity& capacity) {
  return std::make_unique<server>(std::move(secret), assetTransportSettings(capacity),
                                  capacity.streams);
}

}  // namespace nimbrel

// Prints what the libcurl it is linked with offers: its version, the TLS
// backends built in and the one that libcurl chooses, which (as in the
// engine, which selects none) honours CURL_SSL_BACKEND.
#include <curl/curl.h>
#include <stdio.h>

int main(void) {
  const curl_ssl_backend** backends = NULL;
  // Naming no backend selects none: it only lists them, before libcurl starts.
  curl_global_sslset(CURLSSLBACKEND_NONE, NULL, &backends);
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    fputs("curl_global_init failed\n", stderr);
    return 1;
  }
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  printf("libcurl %s\n", info->version);
  // Several backends built in: the one in use stands bare, the others in brackets.
  printf("TLS: %s\n", info->ssl_version ? info->ssl_version : "none");
  printf("TLS backends:");
  for (const curl_ssl_backend** backend = backends; backend && *backend; ++backend) {
    printf(" %s", (*backend)->name);
  }
  printf("\nHTTP/2: %s\n", (info->features & CURL_VERSION_HTTP2) ? "yes" : "no");
  curl_global_cleanup();
  return 0;
}

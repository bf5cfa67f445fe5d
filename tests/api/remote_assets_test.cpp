// The address filter and the extension choice of remote assets, from tables.
#include <gtest/gtest.h>

#include "api/exchange/remote_assets.h"

namespace tarnwick::api {
namespace {

TEST(RemoteAssetAddresses, OnlyGlobalUnicastIsPublic) {
  struct Case {
    const char* address;
    bool is_public;
  } cases[] = {
      {"93.184.216.34", true},
      {"8.8.8.8", true},
      {"192.0.0.9", true},       // anycast inside the IETF block, globally reachable
      {"0.0.0.0", false},
      {"0.1.2.3", false},
      {"10.0.0.5", false},
      {"100.64.0.1", false},     // shared address space
      {"100.127.255.255", false},
      {"100.128.0.1", true},
      {"127.0.0.1", false},
      {"169.254.169.254", false},
      {"172.16.0.1", false},
      {"172.32.0.1", true},
      {"192.0.0.1", false},
      {"192.0.2.1", false},
      {"192.168.1.1", false},
      {"198.18.0.1", false},
      {"198.51.100.7", false},
      {"203.0.113.9", false},
      {"224.0.0.1", false},
      {"240.0.0.1", false},
      {"255.255.255.255", false},
      {"2606:4700::1111", true},
      {"2001:4860:4860::8888", true},
      {"::", false},
      {"::1", false},
      {"fe80::1", false},
      {"fc00::1", false},
      {"fd12:3456::1", false},
      {"ff02::1", false},
      {"::ffff:192.168.1.1", false},
      {"::ffff:8.8.8.8", true},
      {"64:ff9b::a00:1", false},  // NAT64 of 10.0.0.1
      {"64:ff9b::808:808", true},
      {"2001:db8::1", false},
      {"2001::1", false},         // Teredo
      {"2002:c0a8:101::1", false},  // 6to4
      {"3fff::1", false},
      {"100::1", false},
      {"not an address", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isPublicRemoteAssetIP(c.address), c.is_public) << c.address;
}

TEST(RemoteAssetAddresses, LiteralsAreTakenAsWritten) {
  // Surrounding spaces are trimmed, and a literal comes back as a list of one.
  EXPECT_EQ(resolvePublicRemoteAssetIPs(" 8.8.8.8 ").value(), std::vector<std::string>{"8.8.8.8"});
  // A refused address is an error, not an empty list; a host that is blank after trimming has its
  // own text.
  EXPECT_EQ(resolvePublicRemoteAssetIPs("10.0.0.1").error().message, "url host is not allowed");
  EXPECT_EQ(resolvePublicRemoteAssetIPs("  ").error().message, "url host required");
}

TEST(RemoteAssetExtensions, FromThePathElseFromTheContentType) {
  struct Case {
    const char* url;
    const char* content_type;
    const char* ext;
  } cases[] = {
      {"https://example.com/a/photo.JPEG", "image/png", ".JPEG"},
      {"https://example.com/a/photo.tar.gz/", "", ".gz"},
      {"https://example.com/my%2Efile", "", ".file"},
      {"https://example.com/raw", "image/JPEG; name=x", ".jpg"},
      {"https://example.com/raw", "image/svg+xml", ".svg"},
      {"https://example.com/", "image/webp", ".webp"},
      {"https://example.com", "text/html", ""},
      {"https://example.com/raw", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(remoteAssetExt(c.url, c.content_type), c.ext) << c.url;
}

}  // namespace
}  // namespace tarnwick::api

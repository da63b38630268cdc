// The SigV4 presigner against AWS's published examples, and the S3 listing
// reader against a ListObjectsV2 reply. That real storage accepts the URLs
// is shown end to end against a server that checks signatures.

#include "S3Storage.hpp"
#include "SigV4.hpp"

#include <gtest/gtest.h>

#include <ctime>

using namespace veltrano::uploadservice;

namespace {

std::chrono::system_clock::time_point utc(int year, int month, int day) {
  std::tm parts{};
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  return std::chrono::system_clock::from_time_t(timegm(&parts));
}

std::string hex(const std::string& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : bytes) out += {digits[c >> 4], digits[c & 0x0f]};
  return out;
}

}  // namespace

// The S3 documentation's presigned GET of examplebucket/test.txt, and the
// derived signing key of the general SigV4 documentation.
TEST(SigV4, MatchesAwsPublishedExampleSignatures) {
  SigV4Request request;
  request.method = "GET";
  request.host = "examplebucket.s3.amazonaws.com";
  request.path = "/test.txt";
  request.time = utc(2013, 5, 24);
  request.expires = std::chrono::seconds(86400);
  EXPECT_EQ(presignSigV4(request, {"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", ""}),
            "https://examplebucket.s3.amazonaws.com/test.txt"
            "?X-Amz-Algorithm=AWS4-HMAC-SHA256"
            "&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2Faws4_request"
            "&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&X-Amz-SignedHeaders=host"
            "&X-Amz-Signature=aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");

  EXPECT_EQ(hex(sigV4SigningKey("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "20120215", "us-east-1", "iam")),
            "f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d");
}

// What a PUT URL binds: the Content-Type among the signed headers, a
// session token in the query, keys percent-encoded once with '/' kept, and
// a lifetime of at most seven days.
TEST(SigV4, APutURLSignsItsHeadersSessionTokenAndEncodedKey) {
  S3Storage storage({.endpoint = "https://s3.example.org:443/",
                     .bucket = "clips",
                     .region = "eu-central-1",
                     .pathStyle = true,
                     .credentials = {"AKID", "secret", "token/with+slash"}});
  const std::string url =
      storage.presignPut("u 1/s\u00e9/a~b/2026-12-06T10-00-00Z.mp4", {{"Content-Type", "video/mp4"}},
                         std::chrono::seconds(900), utc(2026, 12, 6));
  EXPECT_EQ(url.rfind("https://s3.example.org/clips/u%201/s%C3%A9/a~b/2026-12-06T10-00-00Z.mp4?", 0), 0U) << url;
  for (const char* part :
       {"X-Amz-Credential=AKID%2F20261206%2Feu-central-1%2Fs3%2Faws4_request",
        "X-Amz-Security-Token=token%2Fwith%2Bslash", "X-Amz-SignedHeaders=content-type%3Bhost", "X-Amz-Expires=900"})
    EXPECT_NE(url.find(part), std::string::npos) << part << " in " << url;

  S3Storage virtualHosted({.endpoint = "http://storage.local:9000", .bucket = "clips", .credentials = {"a", "b", ""}});
  EXPECT_EQ(virtualHosted.presignPut("k.mp4", {}, std::chrono::seconds(1), utc(2026, 1, 1))
                .rfind("http://clips.storage.local:9000/k.mp4?", 0),
            0U);
  EXPECT_THROW(virtualHosted.presignPut("k", {}, std::chrono::seconds(604801), utc(2026, 1, 1)), std::invalid_argument);
  for (const char* endpoint : {"ftp://x", "https://x/path", "s3.example.org"})
    EXPECT_THROW(S3Storage({.endpoint = endpoint, .bucket = "b", .credentials = {"a", "b", ""}}), std::invalid_argument)
        << endpoint;
}

// The clips of an answer from one ListObjectsV2 page: entities decoded,
// times to whole seconds, nothing but clip names directly below the prefix,
// and the continuation of a truncated listing.
TEST(S3Listing, ReadsClipsBelowThePrefixAndTheContinuation) {
  const std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/"><Name>clips</Name><Prefix>a&amp;b/s/a/</Prefix>
<KeyCount>4</KeyCount><MaxKeys>1000</MaxKeys><IsTruncated>true</IsTruncated>
<NextContinuationToken>next&#x2F;1</NextContinuationToken>
<Contents><Key>a&amp;b/s/a/2026-12-06T10-00-00Z.mp4</Key><LastModified>2026-12-06T10:00:03.000Z</LastModified>
<ETag>&quot;x&quot;</ETag><Size>15000000</Size><StorageClass>STANDARD</StorageClass></Contents>
<Contents><Key>a&amp;b/s/a/notes.txt</Key><LastModified>2026-12-06T10:00:04.000Z</LastModified><Size>1</Size></Contents>
<Contents><Key>a&amp;b/s/a/deeper/2026-12-06T10-00-00Z.mp4</Key><LastModified>2026-12-06T10:00:05.000Z</LastModified><Size>2</Size></Contents>
<Contents><Key>a&amp;b/s/a/2026-12-06T10-01-00Z.mp4</Key><LastModified>2026-12-06T10:01:02Z</LastModified><Size>7</Size></Contents>
</ListBucketResult>)";
  const auto page = S3Storage::parseListing(xml, "a&b/s/a/");
  EXPECT_EQ(page.clips, (std::vector<StoredClip>{{"a&b/s/a/2026-12-06T10-00-00Z.mp4", 15000000, "2026-12-06T10:00:03Z"},
                                                 {"a&b/s/a/2026-12-06T10-01-00Z.mp4", 7, "2026-12-06T10:01:02Z"}}));
  EXPECT_EQ(page.nextContinuationToken, "next/1");

  for (const char* bad : {"<Error><Code>AccessDenied</Code></Error>",
                          "<ListBucketResult><Contents><Key>k</Key></Contents></ListBucketResult>",
                          "<ListBucketResult><IsTruncated>true</IsTruncated></ListBucketResult>",
                          "<ListBucketResult><Contents><Key>a&bogus;</Key></Contents></ListBucketResult>"})
    EXPECT_THROW(S3Storage::parseListing(bad, ""), std::runtime_error) << bad;
}

#include "base/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace brae::base {
namespace {

TEST(ParseURLTest, Parts) {
  struct Case {
    std::string text;
    std::string scheme;
    std::optional<std::string> user;
    std::string host;
    std::string hostname;
    std::string port;
    std::string path;
    std::string raw_query;
    std::optional<std::string> fragment;
    std::string opaque;
  };
  const Case cases[] = {
      {"null", "", {}, "", "", "", "null", "", {}, ""},
      {"http://127.0.0.1:19731", "http", {}, "127.0.0.1:19731", "127.0.0.1", "19731", "", "", {},
       ""},
      {"https://user@h/p?q#f", "https", "user", "h", "h", "", "/p", "q", "f", ""},
      {"HTTP://X", "http", {}, "X", "X", "", "", "", {}, ""},
      {"https://example.com", "https", {}, "example.com", "example.com", "", "", "", {}, ""},
      {"http://[::1]:8080/a%20b", "http", {}, "[::1]:8080", "::1", "8080", "/a b", "", {}, ""},
      {"http://[fe80::1]/", "http", {}, "[fe80::1]", "fe80::1", "", "/", "", {}, ""},
      {"socks5://u:p%40ss@h:1080", "socks5", "u:p@ss", "h:1080", "h", "1080", "", "", {}, ""},
      {"http://h/#", "http", {}, "h", "h", "", "/", "", "", ""},
      {"http://h/?a=%zz&b", "http", {}, "h", "h", "", "/", "a=%zz&b", {}, ""},  // query kept raw
      {"http://h/p#a%20b", "http", {}, "h", "h", "", "/p", "", "a b", ""},
      {"mailto:someone@example.com", "mailto", {}, "", "", "", "", "", {}, "someone@example.com"},
      {"/relative/path?x=1", "", {}, "", "", "", "/relative/path", "x=1", {}, ""},
      {"//host/p", "", {}, "host", "host", "", "/p", "", {}, ""},
      {"file:///etc/hosts", "file", {}, "", "", "", "/etc/hosts", "", {}, ""},
      {"", "", {}, "", "", "", "", "", {}, ""},
      {"*", "", {}, "", "", "", "*", "", {}, ""},
  };
  for (const Case& c : cases) {
    const Result<URL> got = ParseURL(c.text);
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().Text();
    EXPECT_EQ(got->scheme, c.scheme) << c.text;
    EXPECT_EQ(got->user, c.user) << c.text;
    EXPECT_EQ(got->host, c.host) << c.text;
    EXPECT_EQ(got->Hostname(), c.hostname) << c.text;
    EXPECT_EQ(got->Port(), c.port) << c.text;
    EXPECT_EQ(got->path, c.path) << c.text;
    EXPECT_EQ(got->raw_query, c.raw_query) << c.text;
    EXPECT_EQ(got->fragment, c.fragment) << c.text;
    EXPECT_EQ(got->opaque, c.opaque) << c.text;
  }
}

TEST(ParseURLTest, Errors) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"http://a\x01" "b/", "parse \"http://a\\x01b/\": invalid control character in URL"},
      {"http://h/p\x7f", "parse \"http://h/p\\x7f\": invalid control character in URL"},
      {"http://h/#a\nb", "parse \"http://h/#a\\nb\": invalid control character in URL"},
      {"http://h/%zz", "parse \"http://h/%zz\": invalid URL escape \"%zz\""},
      {"http://h/%4", "parse \"http://h/%4\": invalid URL escape \"%4\""},
      {"http://h/#%g1", "parse \"http://h/#%g1\": invalid URL escape \"%g1\""},
      {":foo", "parse \":foo\": missing protocol scheme"},
      {"1a:b", "parse \"1a:b\": first path segment in URL cannot contain colon"},
      {"http://h:port/", "parse \"http://h:port/\": invalid port \":port\" after host"},
      {"http://[::1/", "parse \"http://[::1/\": missing ']' in host"},
      {"http://a b/", "parse \"http://a b/\": invalid character \" \" in host name"},
      {"http://a%41/", "parse \"http://a%41/\": invalid URL escape \"%41\""},
      {"http://u{ser@h/", "parse \"http://u{ser@h/\": invalid userinfo"},
  };
  for (const Case& c : cases) {
    const Result<URL> got = ParseURL(c.text);
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.error().Text(), c.error);
  }
}

TEST(URLTest, StringReadsBack) {
  for (const std::string text :
       {"https://user@h/p?q#f", "http://[::1]:8080/a%20b", "mailto:x@y", "null", "/a?b=c",
        "socks5://u:p%40ss@h:1080", "https://example.com", "http://h/p#a%20b"}) {
    const Result<URL> url = ParseURL(text);
    ASSERT_TRUE(url.ok()) << text;
    EXPECT_EQ(url->String(), text);
  }
}

TEST(StatusTextTest, CodeAndReason) {
  const std::pair<int, std::string> cases[] = {
      {200, "200 OK"},
      {101, "101 Switching Protocols"},
      {204, "204 No Content"},
      {308, "308 Permanent Redirect"},
      {404, "404 Not Found"},
      {407, "407 Proxy Authentication Required"},
      {413, "413 Content Too Large"},
      {422, "422 Unprocessable Content"},
      {429, "429 Too Many Requests"},
      {503, "503 Service Unavailable"},
      {233, "233"},
      {0, "0"},
  };
  for (const auto& [code, want] : cases) EXPECT_EQ(StatusText(code), want);
}

}  // namespace
}  // namespace brae::base

#include "dev_logger/redaction.h"

#include <gtest/gtest.h>

#include <string>

namespace zarvo::dev_logger {
namespace {

struct Case {
  const char* name;
  std::string input;
  std::string expected;
};

std::string alnum(std::size_t n) {
  static const std::string pool = "aB3dE5gH7jK9mN1pQ2sT4vW6yZ8";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(pool[i % pool.size()]);
  return out;
}

TEST(RedactSecrets, MasksEachKindOfSecret) {
  const std::string key48 = alnum(48);
  const std::string pem = "-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEA\nabcdef==\n-----END RSA PRIVATE KEY-----";
  const std::string ec_pem = "-----BEGIN EC PRIVATE KEY-----\nMHcCAQEE\n-----END EC PRIVATE KEY-----";
  const std::vector<Case> cases = {
      {"no secret", "plain text, key words alone: token password secret",
       "plain text, key words alone: token password secret"},
      {"openai key", "key sk-" + key48 + " end", "key sk-..." + key48.substr(44) + " end"},
      {"openai key too short", "sk-" + alnum(19), "sk-" + alnum(19)},
      {"project key", "sk-proj-" + alnum(30), "sk-proj-..." + alnum(30).substr(26)},
      {"anthropic key", "sk-ant-api03-" + alnum(30), "sk-ant-..." + alnum(30).substr(26)},
      {"google key", "AIza" + alnum(35), "AIza..." + alnum(35).substr(31)},
      {"github token", "ghp_" + alnum(36), "gh*_..." + alnum(36).substr(32)},
      {"aws key id", "id=AKIAABCDEFGHIJKLMNOP;", "id=AKIA...MNOP;"},
      {"jwt", "t eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig-_x end", "t [JWT_TOKEN] end"},
      {"api_key member", R"({"api_key": "abcdefghijklmnopqrstuvwx"})", "{api_key: [REDACTED]}"},
      {"api-key form", "api-key=abcdefghijklmnopqrstuvwx&x=1", "api_key: [REDACTED]&x=1"},
      {"api_key holding openai key keeps masked key", R"({"api_key": "sk-)" + key48 + R"("})",
       R"({"api_key": "sk-...)" + key48.substr(44) + R"("})"},
      {"quoted password", R"({"password": "hunter 2", "user": "x"})", R"({password: [REDACTED], "user": "x"})"},
      {"unquoted password kept", "password=12345&user=x", "password=12345&user=x"},
      {"numeric password kept", R"({"password": 12345})", R"({"password": 12345})"},
      {"quoted name", R"(x 'password' = "a b")", "x password: [REDACTED]"},
      {"adjacent matches share no quote", "password:'a'password:'b'", "password: [REDACTED]password: [REDACTED]"},
      {"secret single quotes", "secret = 'abc def'", "secret: [REDACTED]"},
      {"password after unicode space", "password:\u00a0\"abc\"", "password: [REDACTED]"},
      {"long credential", "token: " + alnum(45), "[REDACTED_CREDENTIAL]"},
      {"short credential kept", "token: " + alnum(39), "token: " + alnum(39)},
      {"long credential named so", "credential=" + alnum(45), "[REDACTED_CREDENTIAL]"},
      {"two private keys", "a\n" + pem + "\nb\n" + ec_pem + "\nc", "a\n[PRIVATE_KEY]\nb\n[PRIVATE_KEY]\nc"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_secrets(c.input), c.expected) << c.name;
}

// Authorization headers are masked whole, whatever the scheme or case: the
// token of "Bearer" may hold "+", "/" and "=", and "Basic" credentials follow
// the scheme word.
TEST(RedactSecrets, MasksWholeAuthorizationValues) {
  const std::vector<Case> cases = {
      {"bearer header", "Authorization: Bearer abc.def-ghi_jkl", "Authorization: [REDACTED]"},
      {"bearer with base64 characters", "Authorization: Bearer ab+cd/ef==\nnext", "Authorization: [REDACTED]\nnext"},
      {"lower case header", "authorization: bearer abc+def", "Authorization: [REDACTED]"},
      {"basic credentials", "Authorization: Basic dXNlcjpwYXNzd29yZA==\r\nHost: x",
       "Authorization: [REDACTED]\r\nHost: x"},
      {"other scheme", "AUTHORIZATION: Token abc def", "Authorization: [REDACTED]"},
      {"json header", R"({"headers":{"Authorization":"Basic dXNlcjpwYXNz","X":"1"}})",
       R"({"headers":{Authorization: [REDACTED],"X":"1"}})"},
      {"bare bearer token", R"({"auth":"Bearer ab+c/d=="})", R"({"auth":"Bearer [REDACTED]"})"},
      {"bearer lower case", "header bearer  tok~en+/=", "header Bearer [REDACTED]"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_secrets(c.input), c.expected) << c.name;
}

TEST(RedactSecrets, LeavesBase64ImagesAlone) {
  std::string image = "data:image/png;base64,";
  for (int i = 0; i < 20000; ++i) image += "iVBORw0KGgoAAAANSUhEUgAAAAEAAAAB+/";
  std::string body = R"({"image":")" + image + R"(","api_key":"abcdefghijklmnopqrstuvwxyz"})";
  std::string redacted = redact_secrets(body);
  EXPECT_EQ(redacted, R"({"image":")" + image + R"(",api_key: [REDACTED]})");
}

// The texts are read many positions at a time: a secret is found wherever
// its word begins, across the seams of such reads and in the bytes after the
// last of them, in either case for the words that ignore it.
TEST(RedactSecrets, FindsAWordAtEveryPosition) {
  const std::vector<Case> cases = {
      {"aws key id", "id=AKIAABCDEFGHIJKLMNOP;", "id=AKIA...MNOP;"},
      {"header", "Authorization: Bearer abc", "Authorization: [REDACTED]"},
      {"header in capitals", "AUTHORIZATION: Basic abc", "Authorization: [REDACTED]"},
      {"bare bearer token", R"("bEARER ab+c")", R"("Bearer [REDACTED]")"},
  };
  for (const auto& c : cases) {
    for (std::size_t at = 0; at <= 40; ++at) {
      const std::string pad(at, ' ');
      EXPECT_EQ(redact_secrets(pad + c.input + "\nnext"), pad + c.expected + "\nnext") << c.name << " at " << at;
      EXPECT_EQ(redact_secrets(pad + c.input), pad + c.expected) << c.name << " at " << at << ", at the end";
    }
  }
}

TEST(RedactByKeyName, MasksNamesContainingSecretWords) {
  std::map<std::string, std::string> env = {{"OPENAI_API_KEY", "sk-1"}, {"MONKEY", "banana"}, {"AUTHOR", "me"},
                                            {"CAPITAL", "x"},           {"Db_Password", "p"}, {"PATH", "/bin"},
                                            {"HOME", "/home/u"}};
  auto out = redact_by_key_name(env);
  std::map<std::string, std::string> expected = {
      {"OPENAI_API_KEY", "[REDACTED]"}, {"MONKEY", "[REDACTED]"}, {"AUTHOR", "[REDACTED]"}, {"CAPITAL", "[REDACTED]"},
      {"Db_Password", "[REDACTED]"},    {"PATH", "/bin"},         {"HOME", "/home/u"}};
  EXPECT_EQ(out, expected);
  EXPECT_EQ(env.at("MONKEY"), "banana");  // the input is not changed
}

TEST(RedactCommandArgs, MasksSecretOptionValuesAndKnownKeys) {
  std::vector<std::string> args = {"-y",     "@acme/server", "--api-key", "abc123",          "--token=xyz",
                                   "--port", "8080",         "--",        "sk-" + alnum(40), "--verbose"};
  std::vector<std::string> expected = {"-y",
                                       "@acme/server",
                                       "--api-key",
                                       "[REDACTED]",
                                       "--token=[REDACTED]",
                                       "--port",
                                       "8080",
                                       "--",
                                       "sk-..." + alnum(40).substr(36),
                                       "--verbose"};
  EXPECT_EQ(redact_command_args(args), expected);
}

TEST(TruncateForLog, CutsOnCharacterBoundaries) {
  struct Cut {
    std::string text;
    std::size_t budget;
    std::string expected;
  };
  const std::vector<Cut> cases = {
      {"0123456789", 10, "0123456789"},
      {"0123456789A", 10, "0123456..."},
      {"abcdef\xc3\xa9xyz", 10, "abcdef..."},  // é would end after byte 7
      {"abcde\xc3\xa9xyzw", 10, "abcde\xc3\xa9..."},
      {"abc", 2, "..."},
      {"", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(truncate_for_log(c.text, c.budget), c.expected) << c.text;
}

}  // namespace
}  // namespace zarvo::dev_logger

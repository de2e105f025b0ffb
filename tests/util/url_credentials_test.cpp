#include "util/url_credentials.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zarvo::util {
namespace {

TEST(UrlCredentials, MasksUserInfoAndSecretParametersOfEveryUrl) {
  struct Case {
    const char* name;
    std::string text;
    std::string masked;
  };
  const std::vector<Case> cases = {
      {"user info and secret parameters", "http://alice:Pw0rd@host/v1?api-key=qtok1&sig=abc&v=2",
       "http://[REDACTED]@host/v1?api-key=[REDACTED]&sig=[REDACTED]&v=2"},
      {"every secret name", "https://h/?key=1&token=2&access_token=3&secret=4&password=5&X-Amz-Signature=6&pwd=7",
       "https://h/?key=[REDACTED]&token=[REDACTED]&access_token=[REDACTED]&secret=[REDACTED]&password=[REDACTED]"
       "&X-Amz-Signature=[REDACTED]&pwd=[REDACTED]"},
      {"plain names kept", "https://h/search?keyword=cats&q=token&page=2", "https://h/search?keyword=cats&q=token&page=2"},
      {"user alone, no query", "ftp://bob@files.example/pub", "ftp://[REDACTED]@files.example/pub"},
      {"an @ in the path is no user info", "https://h/@someone/x", "https://h/@someone/x"},
      {"fragment parameters", "https://app/cb#access_token=t1&state=s", "https://app/cb#access_token=[REDACTED]&state=s"},
      {"two urls in a sentence",
       "error sending request for url (http://u:p@a/x?token=t) after \"https://b/?sig=z\".",
       "error sending request for url (http://[REDACTED]@a/x?token=[REDACTED]) after \"https://b/?sig=[REDACTED]\"."},
      {"a bracket the url opened", "see (https://h/A_(b)?key=k).", "see (https://h/A_(b)?key=[REDACTED])."},
      {"empty value kept", "https://h/?key=&a=1", "https://h/?key=&a=1"},
      {"no scheme", "://u:p@h/?key=1 and //u:p@h", "://u:p@h/?key=1 and //u:p@h"},
      {"no url", "key=1 user:pw@host", "key=1 user:pw@host"},
      {"a url in another's query", "https://proxy/?u=https://user:pw@host/x", "https://proxy/?u=https://[REDACTED]@host/x"},
      {"the query of a url in another's query", "https://h/?redirect=https://h2/?token=abc",
       "https://h/?redirect=https://h2/?token=[REDACTED]"},
      {"the fragment of a url in another's fragment", "https://h/#next=https://u:p@h2/cb#access_token=t&state=s",
       "https://h/#next=https://[REDACTED]@h2/cb#access_token=[REDACTED]&state=s"},
      {"a url three deep", "https://a/?u=https://b/?v=https://c/?sig=z&w=1",
       "https://a/?u=https://b/?v=https://c/?sig=[REDACTED]&w=1"},
      {"a secret value holding a url", "https://h/?token=https://u:p@h2/?key=k&v=2", "https://h/?token=[REDACTED]&v=2"},
      // A nested URL lies within one parameter: its host ends at the "&", ";"
      // or "=" around it, its own "?" and "#" come before the "&" or ";".
      {"a nested host ends at the outer \"&\"", "https://h/?key=a://u&v@h2/&b=1", "https://h/?key=[REDACTED]&v@h2/&b=1"},
      {"a nested host ends at an \"=\"", "https://h/?s://a=b@hkey=v", "https://h/?s://a=b@hkey=v"},
      {"no nested query after the \"&\"", "A://?s://token=?&=?key=k", "A://?s://token=[REDACTED]&=?key=k"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(masked_url_credentials(c.text), c.masked) << c.name;
    std::string in_place = c.text;
    EXPECT_EQ(mask_url_credentials(in_place), c.masked != c.text) << c.name;
    EXPECT_EQ(in_place, c.masked) << c.name;
    // Masking twice changes nothing more.
    EXPECT_EQ(masked_url_credentials(c.masked), c.masked) << c.name;
  }
}

}  // namespace
}  // namespace zarvo::util

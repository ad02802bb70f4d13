// VRFY with fake_verify false and the password-file method: the alias table
// answers first (the asked domain's records, the global ones, then any),
// then the domain's password file; nothing found gives the one refusal.
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "tests/unit/tolmar_session_fixture.h"
#include "tolmar/session/cmd.h"
#include "tolmar/util/domain.h"
#include "tolmar/util/hash.h"
#include "tolmar/lookups/lookup.h"
#include "tolmar/core/tcp.h"

using namespace tolmar;

namespace {

class VrfyTest : public tolmar_test::SessionTest {
protected:
    void TearDown() override {
        alias_init(0);
        SessionTest::TearDown();
    }
    std::string write(const std::string& name, const std::string& text) {
        std::string p = dir + name;
        std::ofstream(p) << text;
        chmod(p.c_str(), 0600);
        return p;
    }
};

TEST_F(VrfyTest, AliasesThenPasswordFile) {
    std::string g = write("aliases", "sales: a@far.example, b@far.example\nbob: local-bob\n");
    std::string d = write("dom", "dsales: dtarget@far.example\nonlydom: odt\n");
    std::string pw = write("passwd", "carol:x:5:5:Carol:/home/carol:/bin/sh\n");
    configure("host_domain mail.test.example\nsysadmin boss@mail.test.example\nfake_verify false\n"
              "authent_method unix_user\nvdomain_passwd mail.test.example " + pw + "\nalias_file " + g +
              "\nalias_file_domain dom.example " + d + "\n");
    lookup_init();
    alias_init(1);
    attach("10.1.2.3");
    struct Case {
        const char* arg;
        const char* reply;
    } cases[] = {
        {"sales", "250 <a@far.example,b@far.example>\r\n"},
        {"dsales@dom.example", "250 <dtarget@far.example>\r\n"},
        {"sales@dom.example", "250 <a@far.example,b@far.example>\r\n"},  // then the global records
        {"onlydom@other.example", "250 <odt>\r\n"},                        // then records of any domain
        {"Postmaster", "250 <boss@mail.test.example>\r\n"},
        {"carol", "250 <carol@mail.test.example>\r\n"},
        {"carol@mail.test.example", "250 <carol@mail.test.example>\r\n"},
        {"nobody", "550 String does not match anything.\r\n"},
    };
    for (const auto& tc : cases) EXPECT_EQ(say(std::string("VRFY ") + tc.arg), tc.reply) << tc.arg;
}

}  // namespace

// Reaching a mail server safely: the URL the user gives and the certificate the server shows.
#include <gtest/gtest.h>

#include "servers/test_ca.h"
#include "store/mail_url.h"
#include "store/tls_check.h"
#include "support/temp_dir.h"

TEST(mail_url, parses_what_users_write_and_refuses_the_rest) {
    struct row {
        const char* text;
        mail_url::protocol_kind protocol;
        const char* shown;  // text() of the result, or "" when refused
        const char* error;  // part of the error when refused
    };
    const row rows[] = {
        {"imaps://ann@mail.example.org", mail_url::imap, "imaps://ann@mail.example.org:993", ""},
        {"imap://ann@mail.example.org", mail_url::imap, "imap://ann@mail.example.org:143", ""},
        {"IMAPS://ann@Mail.Example.org:1993/", mail_url::imap, "imaps://ann@Mail.Example.org:1993", ""},
        {"smtps://mail.example.org", mail_url::smtp, "smtps://mail.example.org:465", ""},
        {"smtp://ann%40example.org@mail.example.org", mail_url::smtp, "smtp://ann%40example.org@mail.example.org:587",
         ""},
        {"smtp://ann@example.org@[::1]:2525", mail_url::smtp, "smtp://ann%40example.org@[::1]:2525", ""},
        {"imaps://ann:secret@mail.example.org", mail_url::imap, "", "password"},
        {"imaps://mail.example.org", mail_url::imap, "", "user"},
        {"imaps://ann@mail.example.org", mail_url::smtp, "", "smtps://"},
        {"https://ann@mail.example.org", mail_url::imap, "", "imaps://"},
        {"imaps://ann@mail.example.org/INBOX", mail_url::imap, "", "path"},
        {"smtps://mail.example.org?x=1", mail_url::smtp, "", "path"},
        {"imaps://ann@mail.example.org\r\nX: y", mail_url::imap, "", "control"},
        {"imaps://a%0Dnn@mail.example.org", mail_url::imap, "", "control"},
        {"imaps://a%zznn@mail.example.org", mail_url::imap, "", "escape"},
        {"imaps://@mail.example.org", mail_url::imap, "", "empty"},
        {"imaps://ann@mail.example.org:0", mail_url::imap, "", "port"},
        {"imaps://ann@mail.example.org:65536", mail_url::imap, "", "port"},
        {"imaps://ann@mail.example.org:", mail_url::imap, "", "port"},
        {"imaps://ann@mail.example.org:99x", mail_url::imap, "", "port"},
        {"imaps://ann@[::1", mail_url::imap, "", "["},
        {"imaps://ann@[mail]:993", mail_url::imap, "", "IPv6"},
        {"imaps://ann@mail_example", mail_url::imap, "", "host"},
        {"imaps://ann@", mail_url::imap, "", "host"},
    };
    for (const row& r : rows) {
        std::string error;
        std::optional<mail_url> url = parse_mail_url(r.text, r.protocol, error);
        EXPECT_EQ(url ? url->text() : "", r.shown) << r.text;
        if (!url) {
            EXPECT_NE(error.find(r.error), std::string::npos) << r.text << ": " << error;
        }
    }
}

TEST(mail_url, goes_without_tls_only_to_a_loopback_server_that_offers_none) {
    const std::pair<const char*, bool> rows[] = {
        {"smtp://127.0.0.1:2525", true},
        {"smtp://127.8.9.10", true},
        {"smtp://localhost", true},
        {"smtp://[::1]", true},
        {"smtps://127.0.0.1", false},
        {"smtp://mail.example.org", false},
        {"smtp://10.0.0.1", false},
        {"smtp://127.0.0.1.example.org", false},
        {"smtp://localhost.example.org", false},
        {"smtp://[::2]", false},
    };
    for (const auto& [text, plain] : rows) {
        std::string error;
        std::optional<mail_url> url = parse_mail_url(text, mail_url::smtp, error);
        ASSERT_TRUE(url) << text << ": " << error;
        EXPECT_EQ(plain_allowed(*url), plain) << text;
    }
}

TEST(tls_check, trusts_a_chain_only_from_the_authority_given_and_for_its_names) {
    const test_ca& ca = the_test_ca();
    const std::vector<std::string> chain{read_text_file(ca.server_der)};
    struct row {
        std::string host, ca_file;
        const char* error;  // "" when trusted
    };
    const row rows[] = {
        {"127.0.0.1", ca.ca_file, ""},
        {"localhost", ca.ca_file, ""},
        {"::1", ca.ca_file, ""},
        {"127.0.0.1", ca.other_ca_file, "certificate not trusted (unknown authority) for 127.0.0.1"},
        {"mail.example.org", ca.ca_file, "certificate not trusted (issued for another name) for mail.example.org"},
        {"127.0.0.2", ca.ca_file, "issued for another name"},
        {"localhost", "", "unknown authority"},  // the system's authorities do not know ours
        {"localhost", ca.server_key, "no certificate authority"},
    };
    for (const row& r : rows) {
        std::string error;
        EXPECT_EQ(check_certificate_chain(chain, r.host, r.ca_file, error), *r.error == 0) << r.host << " " << error;
        if (*r.error) {
            EXPECT_NE(error.find(r.error), std::string::npos) << error;
        }
    }
    std::string error;
    EXPECT_FALSE(check_certificate_chain({}, "localhost", ca.ca_file, error));
    EXPECT_FALSE(check_certificate_chain({"not DER"}, "localhost", ca.ca_file, error));
}

// Certificates made at test time with the openssl tool: a test CA and a server certificate for
// "test.velmo.local" (and 127.0.0.1) signed by it, plus a rogue CA that signs a certificate for the
// same name. Everything lives in a temporary directory that is removed at the end.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "test_support.h"

namespace tls_test {

constexpr const char *kServerName = "test.velmo.local";

struct pki {
    std::string dir;
    std::string ca_pem;

    std::string path(const char *name) const { return dir + "/" + name; }
    bool ok() const { return !ca_pem.empty(); }

    pki()
    {
        char tmpl[] = "/tmp/velmo_tls_pki.XXXXXX";
        if (mkdtemp(tmpl) == nullptr) return;
        dir = tmpl;
        const std::string d = dir;
        const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        const std::string ext = d + "/srv.ext";
        const std::string script =
            "set -e; cd '" + d +
            "';"
            "printf 'subjectAltName=DNS:" +
            std::string(kServerName) +
            ",IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\n' > srv.ext;"
            "openssl req -x509" +
            ec +
            " -keyout ca.key -out ca.crt -subj '/CN=Velmo Test CA' -days 2;"
            "openssl req -x509" +
            ec +
            " -keyout rogue_ca.key -out rogue_ca.crt -subj '/CN=Velmo Rogue CA' -days 2;"
            "openssl req" +
            ec + " -keyout srv.key -out srv.csr -subj '/CN=" + kServerName +
            "';"
            "openssl x509 -req -in srv.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out srv.crt -days 2 -extfile "
            "srv.ext;"
            "openssl x509 -req -in srv.csr -CA rogue_ca.crt -CAkey rogue_ca.key -CAcreateserial -out rogue.crt -days 2 "
            "-extfile srv.ext;"
            "cp srv.key rogue.key";
        const std::string cmd = "bash -c \"" + script + "\" >/dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0) return;
        ca_pem = velmo_test::read_file(path("ca.crt"));
    }
    ~pki()
    {
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
};

}  // namespace tls_test

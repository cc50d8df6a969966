// tls_serve PORT CERT KEY FILE READYFILE: answers every HTTPS request on 127.0.0.1:PORT with FILE
// (read anew for each request), one connection at a time, with the certificate CERT. For the ARM
// recorder, whose Python has no ssl module. READYFILE is written once it listens.
#include <arpa/inet.h>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

void Serve(SSL_CTX *pstCtx, int iClient, const char *pszFile)
{
    SSL *pstSsl = SSL_new(pstCtx);
    SSL_set_fd(pstSsl, iClient);
    if (SSL_accept(pstSsl) == 1) {
        // The request's head, up to its blank line; its words do not matter.
        std::string strHead;
        char acBuf[1024];
        while (strHead.find("\r\n\r\n") == std::string::npos && strHead.size() < 65536) {
            const int n = SSL_read(pstSsl, acBuf, sizeof(acBuf));
            if (n <= 0) {
                break;
            }
            strHead.append(acBuf, static_cast<std::size_t>(n));
        }
        std::ifstream in(pszFile, std::ios::binary);
        const std::string strBody((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::string strAnswer =
            (in ? std::string("HTTP/1.1 200 OK\r\n") : std::string("HTTP/1.1 404 Not Found\r\n")) +
            "Content-Length: " + std::to_string(strBody.size()) + "\r\nConnection: close\r\n\r\n" + strBody;
        std::size_t ulDone = 0;
        while (ulDone < strAnswer.size()) {
            const int n = SSL_write(pstSsl, strAnswer.data() + ulDone, static_cast<int>(strAnswer.size() - ulDone));
            if (n <= 0) {
                break;
            }
            ulDone += static_cast<std::size_t>(n);
        }
        SSL_shutdown(pstSsl);
    }
    SSL_free(pstSsl);
    close(iClient);
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc != 6) {
        std::fprintf(stderr, "usage: tls_serve PORT CERT KEY FILE READYFILE\n");
        return 2;
    }
    // A client that refuses the certificate closes early: no write may end the server.
    std::signal(SIGPIPE, SIG_IGN);
    SSL_CTX *pstCtx = SSL_CTX_new(TLS_server_method());
    if (pstCtx == nullptr || SSL_CTX_use_certificate_chain_file(pstCtx, argv[2]) != 1 ||
        SSL_CTX_use_PrivateKey_file(pstCtx, argv[3], SSL_FILETYPE_PEM) != 1) {
        ERR_print_errors_fp(stderr);
        return 1;
    }
    const int iListen = socket(AF_INET, SOCK_STREAM, 0);
    const int iOn = 1;
    setsockopt(iListen, SOL_SOCKET, SO_REUSEADDR, &iOn, sizeof(iOn));
    sockaddr_in stAddr{};
    stAddr.sin_family = AF_INET;
    stAddr.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[1])));
    stAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(iListen, reinterpret_cast<sockaddr *>(&stAddr), sizeof(stAddr)) != 0 || listen(iListen, 8) != 0) {
        std::perror("tls_serve: listen");
        return 1;
    }
    if (std::FILE *pst = std::fopen(argv[5], "w")) {
        std::fputs("ready\n", pst);
        std::fclose(pst);
    }
    for (;;) {
        const int iClient = accept(iListen, nullptr, nullptr);
        if (iClient >= 0) {
            Serve(pstCtx, iClient, argv[4]);
        }
    }
}

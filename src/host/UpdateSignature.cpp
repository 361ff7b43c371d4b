// The firmware package's signature: the protocol has no field for it, so it
// travels as a trailer behind the gzip bytes.
#include "Updater.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>
#include <vector>

#include "SysPath.h"

namespace {

// The array also holds a terminating zero, so comparisons use MARK_BYTES and not its size.
const char TRAILER_MARK[] = "TVXSIG01";
enum { SIGNATURE_BYTES = 64, MARK_BYTES = 8, TRAILER_BYTES = SIGNATURE_BYTES + MARK_BYTES };

bool ReadWhole(const std::string& path, std::vector<unsigned char>* pData)
{
    FILE* f = fopen(path.c_str(), "rb");
    if (!f)
        return false;
    unsigned char block[65536];
    size_t n;
    while ((n = fread(block, 1, sizeof(block), f)) > 0)
        pData->insert(pData->end(), block, block + n);
    // fread returns 0 both at the end and on an error; ferror tells them apart, so a partly read
    // package is not taken as whole.
    bool ok = !ferror(f);
    fclose(f);
    return ok;
}

// The size is tested first, so the subtraction cannot wrap. The trailer takes 72 bytes: in a
// package of 1000 bytes the signature starts at 928 and the mark at 992.
bool HasTrailer(const std::vector<unsigned char>& data)
{
    return data.size() >= TRAILER_BYTES && memcmp(&data[data.size() - MARK_BYTES], TRAILER_MARK, MARK_BYTES) == 0;
}

// Needs data for which HasTrailer is true, or signedBytes would wrap. The signature covers all
// bytes before the trailer.
bool Verify(FILE* keyFile, const std::vector<unsigned char>& data)
{
    EVP_PKEY* key = PEM_read_PUBKEY(keyFile, nullptr, nullptr, nullptr);
    if (!key)
        return false;
    const size_t signedBytes = data.size() - TRAILER_BYTES;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Ed25519 does its own hashing, hence the null digest and the single call over the whole data.
    // A key of another type fails here.
    bool ok = ctx && EVP_PKEY_id(key) == EVP_PKEY_ED25519 &&
              EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
              EVP_DigestVerify(ctx, &data[signedBytes], SIGNATURE_BYTES, data.data(), signedBytes) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok;
}

}  // namespace

// A key file that opens makes a valid trailer mandatory; without one the result is
// PACKAGE_UNCHECKED, with or without a trailer.
EPackageCheck VerifyUpdatePackage(const char* pszPackage, const char* pszKeyFile)
{
    const std::string package = MapPath(pszPackage);
    std::vector<unsigned char> data;
    if (!ReadWhole(package, &data))
        return PACKAGE_REFUSED;
    FILE* keyFile = fopen(MapPath(pszKeyFile).c_str(), "r");
    const bool trailer = HasTrailer(data);
    EPackageCheck check = PACKAGE_UNCHECKED;
    if (keyFile) {
        bool ok = trailer && Verify(keyFile, data);
        fclose(keyFile);
        if (!ok)
            return PACKAGE_REFUSED;
        check = PACKAGE_VERIFIED;
    }
    // The unpack script sees the gzip bytes alone.
    if (trailer && truncate(package.c_str(), static_cast<off_t>(data.size() - TRAILER_BYTES)) != 0)
        return PACKAGE_REFUSED;
    return check;
}

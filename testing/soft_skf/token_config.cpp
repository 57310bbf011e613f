#include "soft_skf/token_config.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace soft_skf {

namespace {

struct BioFree {
  void operator()(BIO* bio) const noexcept { BIO_free(bio); }
};
struct X509Free {
  void operator()(X509* cert) const noexcept { X509_free(cert); }
};

std::string trim(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {};
  const size_t last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

std::vector<std::string> splitPath(const std::string& path) {
  std::vector<std::string> parts;
  std::stringstream in(path);
  std::string part;
  while (std::getline(in, part, '/')) parts.push_back(part);
  return parts;
}

bool readFile(const std::string& path, std::string& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream content;
  content << in.rdbuf();
  bytes = content.str();
  return true;
}

bool isPem(const std::string& bytes) { return bytes.rfind("-----BEGIN", 0) == 0; }

// A PEM certificate becomes its DER; anything else is handed out as it is.
bool loadCertificate(const std::string& path, std::string& der) {
  std::string bytes;
  if (!readFile(path, bytes)) return false;
  if (!isPem(bytes)) {
    der = std::move(bytes);
    return true;
  }
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
  std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (cert == nullptr) return false;
  unsigned char* out = nullptr;
  const int length = i2d_X509(cert.get(), &out);
  if (length <= 0) return false;
  der.assign(reinterpret_cast<char*>(out), static_cast<size_t>(length));
  OPENSSL_free(out);
  return true;
}

PkeyPtr loadKey(const std::string& path) {
  std::string bytes;
  if (!readFile(path, bytes)) return nullptr;
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
  PkeyPtr key(isPem(bytes) ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr)
                           : d2i_PrivateKey_bio(bio.get(), nullptr));
  ERR_clear_error();
  return key;
}

bool parseNumber(const std::string& text, ULONG& value) {
  char* end = nullptr;
  const unsigned long parsed = std::strtoul(text.c_str(), &end, 0);
  if (text.empty() || *end != '\0') return false;
  value = static_cast<ULONG>(parsed);
  return true;
}

// Where the lines of the current section go.
struct Cursor {
  std::string section;
  Device* device = nullptr;
  Application* application = nullptr;
  Container* container = nullptr;
};

Device* findDevice(Config& config, const std::string& name) {
  for (auto& device : config.devices)
    if (device.name == name) return &device;
  return nullptr;
}

Application* findApplication(Device& device, const std::string& name) {
  for (auto& application : device.applications)
    if (application.name == name) return &application;
  return nullptr;
}

bool openSection(Config& config, const std::string& header, Cursor& cursor) {
  const size_t blank = header.find(' ');
  cursor = Cursor{header.substr(0, blank)};
  const std::vector<std::string> path = blank == std::string::npos ? std::vector<std::string>{} : splitPath(trim(header.substr(blank)));
  if (cursor.section == "module" || cursor.section == "faults") return path.empty();
  if (path.empty()) return false;
  if (cursor.section == "device" && path.size() == 1) {
    config.devices.emplace_back().name = path[0];
    cursor.device = &config.devices.back();
    return true;
  }
  Device* device = findDevice(config, path[0]);
  if (device == nullptr) return false;
  if (cursor.section == "application" && path.size() == 2) {
    device->applications.emplace_back().name = path[1];
    cursor.application = &device->applications.back();
    return true;
  }
  Application* application = path.size() == 3 ? findApplication(*device, path[1]) : nullptr;
  if (cursor.section == "container" && application != nullptr) {
    application->containers.emplace_back().name = path[2];
    cursor.container = &application->containers.back();
    return true;
  }
  return false;
}

bool setModule(Config& config, const std::string& key, const std::string& value) {
  if (key == "unterminated_lists") {
    config.unterminatedLists = value == "1";
    return true;
  }
  if (key == "oversize") {
    std::stringstream words(value);
    std::string word;
    while (words >> word) config.oversize.insert(word);
    return true;
  }
  return false;
}

bool setApplication(Application& application, const std::string& key, const std::string& value) {
  if (key == "pin") {
    application.pin = value;
    return true;
  }
  if (key == "retries") {
    if (!parseNumber(value, application.maxRetries)) return false;
    application.retriesLeft = application.maxRetries;
    return true;
  }
  if (key == "locked") {
    application.locked = value == "1";
    return true;
  }
  return false;
}

bool setContainer(Container& container, const std::string& key, const std::string& value) {
  if (key == "type") return parseNumber(value, container.type);
  if (key == "sign_cert") return loadCertificate(value, container.signCert);
  if (key == "enc_cert") return loadCertificate(value, container.encCert);
  if (key == "sign_key") return (container.signKey = loadKey(value)) != nullptr;
  if (key == "enc_key") return (container.encKey = loadKey(value)) != nullptr;
  return false;
}

bool setValue(Config& config, Cursor& cursor, const std::string& key, const std::string& value) {
  if (cursor.section == "module") return setModule(config, key, value);
  if (cursor.section == "faults") return parseNumber(value, config.faults[key]);
  if (cursor.device != nullptr && key == "present") {
    cursor.device->present = value != "0";
    return true;
  }
  if (cursor.application != nullptr) return setApplication(*cursor.application, key, value);
  if (cursor.container != nullptr) return setContainer(*cursor.container, key, value);
  return false;
}

}  // namespace

bool loadConfig(const std::string& path, Config& config, std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = "cannot open " + path;
    return false;
  }
  config = Config{};
  Cursor cursor;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    line = trim(line);
    if (line.empty() || line[0] == '#') continue;
    bool ok = false;
    if (line.front() == '[' && line.back() == ']') {
      ok = openSection(config, trim(line.substr(1, line.size() - 2)), cursor);
    } else if (const size_t equals = line.find('='); equals != std::string::npos) {
      ok = setValue(config, cursor, trim(line.substr(0, equals)), trim(line.substr(equals + 1)));
    }
    if (!ok) {
      error = path + ":" + std::to_string(number) + ": not usable: " + line;
      return false;
    }
  }
  return true;
}

}  // namespace soft_skf

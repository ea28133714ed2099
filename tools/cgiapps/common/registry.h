// Registry settings and file types: settings of the product beside the
// profile, under the product key of the user root (per user) and of the
// machine root (per machine). Readers look per user first and per machine
// second; writers write where the caller says. Also the key operations and
// the registration of an installation (file types, default texts, the
// program's folder as "KIVOPATH", the product version). Every operation
// opens and closes its keys itself; results are 1/0 with the thread's last
// error set to the code of the last registry call (87 for NULL arguments).
// Nothing is logged.
#pragma once

#include <cstdint>

#include "winreg.h"

// The product key under HKEY_CURRENT_USER and HKEY_LOCAL_MACHINE.
#define REGISTRY_PRODUCT_KEY "SOFTWARE\\TALVEN SYSTEMS\\KIVODM"

// The version "Version" of the product key holds: 3.0.25 as 0x30019.
#define REGISTRY_PRODUCT_VERSION 0x30019u

// Bytes of a stored secret: two equal check words and a 64-byte text field,
// enciphered whole.
#define REGISTRY_SECRET_SIZE 68

// ---------------------------------------------------------------------------
// Values of any key
// ---------------------------------------------------------------------------

// keyPath and valueName are joined with '\' and split again at the last '\':
// a valueName "sub\name" addresses value name of key keyPath\sub, an empty
// valueName the key's default value. A join longer than 259 characters is
// refused (0, last error 206) rather than cut.

// Stores size bytes of data with type, creating the key when missing. A
// negative size with REG_SZ or REG_EXPAND_SZ stores the text with its NUL.
int RegistrySetValue(HKEY root, const char* keyPath, const char* valueName, const void* data,
                     int size, uint32_t type);

// Reads the value into buffer (size bytes); type (may be NULL) receives its
// type. On success the bytes behind the value are zeroed; when the key opens
// but the read fails the whole buffer is zeroed; when the key does not open
// the buffer is untouched.
int RegistryGetValue(HKEY root, const char* keyPath, const char* valueName, void* buffer,
                     int size, uint32_t* type);

int RegistryDeleteValue(HKEY root, const char* keyPath, const char* valueName);

// ---------------------------------------------------------------------------
// Settings of the product key (per user first, then per machine)
// ---------------------------------------------------------------------------

// The value's bytes, whatever its type.
int RegistryReadString(const char* name, void* buffer, int size);
int RegistryReadBinary(const char* name, void* buffer, int size);

// A REG_SZ value comes back as a list of one item (a second NUL behind it;
// last error 234 when that does not fit); other types as they are.
int RegistryReadMultiString(const char* name, char* buffer, unsigned size);

// The 4-byte value; 0 when neither root has it.
uint32_t RegistryReadDword(const char* name);

// The value made a full path (a relative one against the current folder).
// 0, buffer untouched, when neither root has it or the full path does not
// fit.
int RegistryReadPath(const char* name, char* path, int size);

// A secret: a stored record deciphered, or a plain REG_SZ text as it is.
// "" and 0 for no value, a record that fails its check (a per-user one is
// then not looked for per machine), another type, or missing cipher values.
int RegistryReadSecret(const char* name, char* text, unsigned size);

// Writers: user nonzero writes per user, 0 per machine. A NULL text or data
// deletes the value instead.
int RegistryWriteString(int user, const char* name, const char* text);
int RegistryWriteMultiString(int user, const char* name, const char* data, int size);
int RegistryWriteDword(int user, const char* name, uint32_t value);

// A path inside the program's folder is stored relative to it.
int RegistryWritePath(int user, const char* name, const char* path);

int RegistryWriteBinary(int user, const char* name, const void* data, int size);

// Stores at most 63 characters of text enciphered. 0 (last error 50,
// nothing written) without the cipher's installation values.
int RegistryWriteSecret(int user, const char* name, const char* text);

// ---------------------------------------------------------------------------
// Keys and registration
// ---------------------------------------------------------------------------

// The index-th sub key of the product key's subPath (NULL or "": the product
// key), of the user root when it has the key, else of the machine root.
// 0 with last error 259 past the last one.
int RegistryEnumSubKey(const char* subPath, unsigned index, char* name, unsigned size);

int RegistryCreateKey(HKEY root, const char* subKey);

// Sets the default value of subKey (created when missing) to text.
int RegistrySetDefaultValue(HKEY root, const char* subKey, const char* text);

// Deletes subKey with all its sub keys. When a sub key cannot be deleted the
// deletion stops there (0, the key and what is left of it stay).
int RegistryDeleteKeyTree(HKEY root, const char* subKey);

// Default texts of the product key: "KIVO Dialogmanager" per machine, "KIVO
// Client" per user; the second alone.
void RegistrySetProductDefaults();
void RegistrySetUserDefault();

// Registers the file types .kxa, .kxd and .kxp with the program's icon, the
// product key's default texts, "KIVOPATH" (the program's folder) in the
// machine environment key and "Version". Every step runs; nothing is
// reported but the last step's code as last error.
void RegistryRegisterInstallation();

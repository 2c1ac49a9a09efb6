#pragma once
// Keys of the library's local state files, built each time they are needed
// from a 32-byte table and, for the machine-bound ones, the machine identity.
// No key is ever written to disk.

namespace Rovanel {

// The table is a setting: it starts as the library's own value and a host may
// set another before any state file is read (files written under one table
// cannot be read under another).
void SetLocalKeyTable(const unsigned char table[32]);
void ResetLocalKeyTable();

// Key = the table; counter start derived from it byte by byte.
// "rvnfilehash.dat" uses these.
void BuiltInTableKey(unsigned char key[32], unsigned char counterStart[32]);

// Key = the table mixed with the 16 bytes of the machine identity; counter
// start derived from the identity (used twice). "rvnprod.dat" uses all of them,
// "rvnprod.dch" the first 16 bytes of each.
void DeriveCacheKey(unsigned char key[32], unsigned char counterStart[32]);
// The same for a given identity.
void DeriveCacheKeyFor(const unsigned char machine[16], unsigned char key[32], unsigned char counterStart[32]);

}  // namespace Rovanel

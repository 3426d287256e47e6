// Letter case as the program compares it: only A-Z and a-z are paired; every
// other byte, those from 0x80 up included, compares as itself.
#ifndef PLATFORM_ASCII_H_
#define PLATFORM_ASCII_H_

inline bool IsUpperAscii(unsigned char c) { return c >= 'A' && c <= 'Z'; }
inline bool IsLowerAscii(unsigned char c) { return c >= 'a' && c <= 'z'; }

inline int LowerAscii(unsigned char c) { return IsUpperAscii(c) ? c + ('a' - 'A') : c; }
inline int UpperAscii(unsigned char c) { return IsLowerAscii(c) ? c - ('a' - 'A') : c; }

// Whole-text comparison without regard to letter case.
inline bool EqualsNoCase(const char* a, const char* b) {
  while (*a != '\0' && LowerAscii(*a) == LowerAscii(*b)) {
    ++a;
    ++b;
  }
  return *a == '\0' && *b == '\0';
}

#endif  // PLATFORM_ASCII_H_

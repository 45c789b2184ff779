// SPDX-License-Identifier: ISC
// Legacy Vault migration: the five tarvpki_compat_ exports declared in the
// public header, which move the Vault file from the legacy key derivation to
// the current one and report to syslog. They use the device derivations, the
// Vault file format and the crash-safe replacement; the subsystem offers
// nothing to the rest of the library, so this header declares nothing.
#pragma once

/* sigtext.h: the small texts the update server holds beside the files: a signature text
 * (a digest line, then patch offers) and a download-name text, each written and read here. */
#ifndef QV_SIGTEXT_H
#define QV_SIGTEXT_H

#include "catalogue/catalogue.h"

/* A patch offered in a signature text: from the package whose digest is from, of size bytes
 * (1 to 2^40). */
struct PatchOffer {
    unsigned char from[UPD_DIGEST_SIZE];
    long long size;
};

/* Reads a signature text: 1 when its first 32 characters are hexadecimal digits (either
 * case), with their 16 bytes in digest (may be NULL); 0 for anything else. */
int UPD_ParseDigestText(const char *text, unsigned char *digest);

/* Writes the 16 bytes of digest as 32 lower-case hexadecimal digits, as the signature texts
 * hold them, and a terminating NUL into text (33 bytes). */
void UPD_DigestToText(const unsigned char *digest, char *text);

/* Finds, among a signature text's lines after its first, "delta HEX SIZE": a patch from the
 * package whose digest is from (32 hex digits, either case) of SIZE bytes (1 to 2^40). 1 with
 * *size set when the text offers one for from (the first such line counts); else 0. */
int UPD_FindPatchOffer(const char *text, const unsigned char *from, long long *size);

/* Writes a signature text into text (UPD_SIGNATURE_CAPACITY bytes): the line
 * "<digest in 32 lower-case hex digits>  <fileName>\n", then "delta <from> <size>\n" for the
 * offers in order while the whole text stays within the UPD_SIGNATURE_CAPACITY - 1 bytes the
 * updater reads. Returns how many offers it holds (0 to count). */
int UPD_WriteSignatureText(char *text, const unsigned char *digest, const char *fileName,
                           const PatchOffer *offers, int count);

/* Writes the name of the patch a signature text offers from the digest from into name
 * (capacity bytes): "<stem>.<from in 32 lower-case hex digits>.qvdelta", where stem is the
 * signature text's file name up to its first ".". */
void UPD_PatchFileName(const char *signatureFile, const unsigned char *from, char *name,
                       int capacity);

/* Writes the file name of the download-name text that goes with the signature text
 * signatureFile into name (capacity bytes): "<stem>.txt", stem as above. */
void UPD_NameTextFile(const char *signatureFile, char *name, int capacity);

/* Writes a download-name text into text (capacity bytes): name and a line feed. */
void UPD_WriteNameText(char *text, int capacity, const char *name);

/* Reads a fetched download-name text in place (capacity bytes, at least 1): the name ends at
 * its first space, line feed or carriage return (CR LF texts too), and at the latest in the
 * last byte, which becomes NUL. */
void UPD_CutNameText(char *text, int capacity);

#endif

/* The benchmark corpus: reading it, cutting it into the documents it was
 * made of, and dealing those documents out to threads in shares of about
 * equal size. */
#ifndef QUILLET_BENCH_CORPUS_H
#define QUILLET_BENCH_CORPUS_H

#include <cstddef>
#include <string>
#include <vector>

/* One document of the corpus: its bytes are text[offset, offset + size). */
struct corpus_document {
	size_t offset;
	size_t size;
};

/* Reads the whole file; false when it cannot be read. */
bool read_file(const std::string &path, std::vector<char> &text);

/* The manifest looked for beside a corpus: "corpus.md" has
 * "corpus-manifest.tsv". */
std::string manifest_beside(const std::string &corpus);

/* Cuts the corpus into its documents.  With a manifest (tab-separated
 * rows whose second field is a document's size in bytes, "#" lines
 * skipped; the corpus is the documents in that order, each followed by
 * two line feeds) the rows give the documents, and a manifest that does not
 * describe the corpus exactly is an error.  With an empty manifest path
 * the corpus is cut after the first blank line at or past every 16 KiB,
 * about the size of a document of the usual corpus.  On error, false and
 * a message in error. */
bool split_documents(const std::vector<char> &text, const std::string &manifest,
                     std::vector<corpus_document> &documents, std::string &error);

/* count shares of the documents, as indexes into documents: each
 * document, largest first, goes to the share with the fewest bytes so far
 * (the first of them on a tie); within a share the documents keep their
 * corpus order. */
std::vector<std::vector<size_t>> deal_shares(const std::vector<corpus_document> &documents, size_t count);

#endif

/*
 * Turns a corpus held in memory into byte ranges and deals these out by size. A caller reads the
 * text, picks a manifest path or an empty one, and passes both on for cutting; the ranges are
 * offsets into that text, so it must stay unchanged while they are used. The dealing step needs
 * just the sizes and gives back positions in the list of ranges.
 */
#include "corpus.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>

namespace {

/* What separates the documents of a corpus made from a manifest. */
constexpr char SEPARATOR[] = "\n\n";
constexpr size_t SEPARATOR_SIZE = sizeof SEPARATOR - 1;

/* Without a manifest, the size after which the next blank line ends a
 * document. */
constexpr size_t FALLBACK_DOCUMENT_SIZE = 16 * 1024;

/* The size field of a manifest row (its second), or false when it has
 * none that is a plain decimal number. */
bool row_size(const std::string &row, size_t &size)
{
	const size_t tab = row.find('\t');
	if (tab == std::string::npos)
		return false;
	const char *field = row.c_str() + tab + 1;
	char *end;
	// strtoull reports overflow only through errno, so errno has to be zero before the call.
	errno = 0;
	const unsigned long long value = std::strtoull(field, &end, 10);
	// The number must run up to a tab or the end of the row: "a\t120\tb" gives 120, while
	// "a\t120x" is refused. strtoull would accept "-5" and wrap it to a huge value, hence the test
	// for a minus sign.
	if (end == field || (*end != '\t' && *end != '\0') || errno || *field == '-')
		return false;
	size = static_cast<size_t>(value);
	return true;
}

bool split_by_manifest(const std::vector<char> &text, const std::string &manifest,
                       std::vector<corpus_document> &documents, std::string &error)
{
	std::vector<char> rows;
	if (!read_file(manifest, rows)) {
		error = "cannot read the manifest " + manifest;
		return false;
	}
	size_t offset = 0, line = 0;
	// line advances on skipped rows too, so the numbers in messages match the manifest's own
	// lines.
	for (size_t start = 0; start < rows.size(); ++line) {
		const auto newline = std::find(rows.begin() + static_cast<std::ptrdiff_t>(start), rows.end(), '\n');
		const std::string row(rows.begin() + static_cast<std::ptrdiff_t>(start), newline);
		// Without a final line feed this lands one past rows.size(), which still ends the loop.
		start = static_cast<size_t>(newline - rows.begin()) + 1;
		if (row.empty() || row[0] == '#')
			continue;
		size_t size;
		if (!row_size(row, size)) {
			error = manifest + ", line " + std::to_string(line + 1) + ": no size in the second field";
			return false;
		}
		// offset never exceeds text.size(), and testing size against the rest first keeps the
		// second subtraction from wrapping.
		if (size > text.size() - offset || text.size() - offset - size < SEPARATOR_SIZE ||
		    std::memcmp(text.data() + offset + size, SEPARATOR, SEPARATOR_SIZE) != 0) {
			error = manifest + ", line " + std::to_string(line + 1) +
			        ": the corpus has no document of that size followed by two line feeds there";
			return false;
		}
		documents.push_back({offset, size});
		offset += size + SEPARATOR_SIZE;
	}
	// Catches corpus bytes left over after the last row.
	if (offset != text.size()) {
		error = manifest + " describes " + std::to_string(offset) + " bytes of a corpus of " +
		        std::to_string(text.size());
		return false;
	}
	return true;
}

void split_at_blank_lines(const std::vector<char> &text, std::vector<corpus_document> &documents)
{
	const char *begin = text.data(), *end = begin + text.size();
	for (const char *start = begin; start < end;) {
		const char *from = end - start > static_cast<std::ptrdiff_t>(FALLBACK_DOCUMENT_SIZE)
		                       ? start + FALLBACK_DOCUMENT_SIZE
		                       : end;
		const char *blank = std::search(from, end, SEPARATOR, SEPARATOR + SEPARATOR_SIZE);
		// Here the blank line belongs to the document before it, unlike with a manifest, so the
		// ranges cover the text without gaps. A rest of 16 KiB or less becomes one document.
		const char *stop = blank == end ? end : blank + SEPARATOR_SIZE;
		documents.push_back({static_cast<size_t>(start - begin), static_cast<size_t>(stop - start)});
		start = stop;
	}
}

} // namespace

// Appends to text without clearing it; after a read error the bytes read so far remain there.
bool read_file(const std::string &path, std::vector<char> &text)
{
	FILE *in = std::fopen(path.c_str(), "rb");
	if (!in)
		return false;
	char chunk[1 << 16];
	size_t got;
	while ((got = std::fread(chunk, 1, sizeof chunk, in)) > 0)
		text.insert(text.end(), chunk, chunk + got);
	bool ok = !std::ferror(in);
	std::fclose(in);
	return ok;
}

std::string manifest_beside(const std::string &corpus)
{
	const size_t slash = corpus.rfind('/');
	const size_t dot = corpus.rfind('.');
	// A dot in a folder name is no suffix: "a.b/corpus" gives "a.b/corpus-manifest.tsv".
	const bool has_suffix = dot != std::string::npos && (slash == std::string::npos || dot > slash);
	return (has_suffix ? corpus.substr(0, dot) : corpus) + "-manifest.tsv";
}

bool split_documents(const std::vector<char> &text, const std::string &manifest,
                     std::vector<corpus_document> &documents, std::string &error)
{
	// Earlier contents are dropped, but after a manifest error the documents of the rows accepted
	// before it remain.
	documents.clear();
	if (manifest.empty()) {
		split_at_blank_lines(text, documents);
		return true;
	}
	return split_by_manifest(text, manifest, documents, error);
}

// count must be at least 1 when there are documents. Sizes 5, 3, 3, 2 in two shares give {0, 3}
// with 7 bytes and {1, 2} with 6.
std::vector<std::vector<size_t>> deal_shares(const std::vector<corpus_document> &documents, size_t count)
{
	std::vector<size_t> order(documents.size());
	std::iota(order.begin(), order.end(), 0);
	// A stable sort keeps equal sizes in corpus order, so the same input gives the same shares.
	std::stable_sort(order.begin(), order.end(),
	                 [&](size_t a, size_t b) { return documents[a].size > documents[b].size; });

	std::vector<std::vector<size_t>> shares(count);
	std::vector<size_t> bytes(count, 0);
	for (size_t index : order) {
		const size_t share = static_cast<size_t>(std::min_element(bytes.begin(), bytes.end()) - bytes.begin());
		shares[share].push_back(index);
		bytes[share] += documents[index].size;
	}
	for (std::vector<size_t> &share : shares)
		std::sort(share.begin(), share.end());
	return shares;
}

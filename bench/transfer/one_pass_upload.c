/* The least an upload with the digest in its header can do: read the file
 * once into memory, hash those bytes, PUT the same bytes with libcurl.
 * Usage: one_pass_upload FILE URL. Prints its own seconds from before the
 * read to the answer (process start-up left out), or exits non-zero. */
#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

struct body {
  const unsigned char* p;
  size_t left;
};

static size_t send_body(char* out, size_t size, size_t n, void* user) {
  struct body* b = user;
  size_t k = size * n < b->left ? size * n : b->left;
  memcpy(out, b->p, k);
  b->p += k;
  b->left -= k;
  return k;
}

static size_t drop(char* p, size_t size, size_t n, void* user) {
  (void)p;
  (void)user;
  return size * n;
}

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const double t0 = now();
  int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) return 1;
  size_t size = (size_t)st.st_size, got = 0;
  /* Fresh memory in huge pages, as the program takes it: with 4 KiB pages
   * the first touch, not the upload, would set this side's time. */
  const size_t huge = 2u << 20, room = (size + huge - 1) / huge * huge;
  unsigned char* data = aligned_alloc(huge, room ? room : huge);
  if (!data) return 1;
  (void)madvise(data, room, MADV_HUGEPAGE);
  while (got < size) {
    ssize_t r = read(fd, data + got, size - got);
    if (r <= 0) return 1;
    got += (size_t)r;
  }
  close(fd);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned mdlen = 0;
  EVP_Digest(data, size, md, &mdlen, EVP_sha256(), NULL);
  char header[64 + sizeof "x-amz-meta-sha256: "];
  int at = snprintf(header, sizeof header, "x-amz-meta-sha256: ");
  for (unsigned i = 0; i < mdlen; ++i) at += snprintf(header + at, sizeof header - (size_t)at, "%02x", md[i]);

  CURL* c = curl_easy_init();
  struct body b = {data, size};
  struct curl_slist* h = curl_slist_append(NULL, header);
  h = curl_slist_append(h, "Expect:");
  curl_easy_setopt(c, CURLOPT_URL, argv[2]);
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, (curl_off_t)size);
  curl_easy_setopt(c, CURLOPT_READFUNCTION, send_body);
  curl_easy_setopt(c, CURLOPT_READDATA, &b);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, drop);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
  /* libcurl's largest upload buffer, as a tool tuned for big bodies would. */
  curl_easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE, 2L << 20);
  long status = 0;
  CURLcode rc = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  const double took = now() - t0;
  curl_slist_free_all(h);
  curl_easy_cleanup(c);
  free(data);
  if (rc != CURLE_OK || status < 200 || status > 299) return 1;
  printf("%.6f\n", took);
  return 0;
}

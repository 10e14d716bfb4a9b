/* The GMime side of bench/encoder-vs-peers: decodes or encodes a file to
 * standard output with GMime's incremental codecs, in 1 MiB blocks as ours.
 *
 *   qmGmimeCodec decode|encode base64|quoted-printable FILE
 */

#include <gmime/gmime.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { blockSize = 1 << 20 };

/* write may take fewer bytes than asked, as a pipe does. If 65,536 of 1,000,000 are taken, the
   loop goes on with the other 934,464. A count of 0 writes nothing. */
static void WriteAll(const char* data, size_t count) {
    while (count > 0) {
        const ssize_t n = write(STDOUT_FILENO, data, count);
        if (n < 0) {
            perror("qmGmimeCodec: write");
            exit(1);
        }
        data += n;
        count -= (size_t)n;
    }
}

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: qmGmimeCodec decode|encode base64|quoted-printable FILE\n");
        return 2;
    }
    /* Any first word other than "decode" encodes, and any second word other than "base64" selects
       quoted-printable. */
    const int decode = strcmp(argv[1], "decode") == 0;
    const GMimeContentEncoding encoding = strcmp(argv[2], "base64") == 0
                                              ? GMIME_CONTENT_ENCODING_BASE64
                                              : GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE;
    const int input = open(argv[3], O_RDONLY);
    if (input < 0) {
        perror("qmGmimeCodec: open");
        return 1;
    }
    g_mime_init();
    GMimeEncoding state;
    if (decode)
        g_mime_encoding_init_decode(&state, encoding);
    else
        g_mime_encoding_init_encode(&state, encoding);
    char* in = malloc(blockSize);
    /* The bound depends on the state, so it must be set up first. */
    char* out = malloc(g_mime_encoding_outlen(&state, blockSize));
    for (;;) {
        const ssize_t n = read(input, in, blockSize);
        if (n < 0) {
            perror("qmGmimeCodec: read");
            return 1;
        }
        if (n == 0)
            break;
        /* The state carries an incomplete group into the next call: 1,048,576 bytes are 349,525
           groups of 3 and one byte over. */
        WriteAll(out, g_mime_encoding_step(&state, in, (size_t)n, out));
    }
    /* Writes what the state still holds, such as the last padded base64 group. Without it the end
       of the output would be lost. */
    WriteAll(out, g_mime_encoding_flush(&state, in, 0, out));
    free(in);
    free(out);
    close(input);
    g_mime_shutdown();
    return 0;
}

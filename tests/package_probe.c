/* Built at test time against the headers and library of the unpacked
 * package: prints the registry the library reads by default and the text of
 * one of its messages. */
#include <stdio.h>

#include "platform/msgregistry.h"
#include "records/kqlogsupt.h"

int main(void)
{
    MsgRegContent content;
    uint32_t status = MsgRegGetContentWNByMsgID("LOG007", "en", NULL, 0, &content);
    printf("registry %s\n", MsgRegGetDefaultPath());
    if (status != 0) {
        printf("LOG007 status %u\n", status);
        return 1;
    }
    printf("LOG007 %s\n", content.message);
    return 0;
}

/* The dialog of the filter's property page and its controls: shared by the
   module's resource script and the page's code (and the tests that read the
   page). Plain numbers only, for the resource compiler. */
#ifndef ZEMBREL_PAGE_RESOURCE_H
#define ZEMBREL_PAGE_RESOURCE_H

#define IDD_ZEMBREL_PAGE 100

/* The labels, which nothing refers to. */
#ifndef IDC_STATIC
#define IDC_STATIC (-1)
#endif

/* The values the page shows, one static text each. */
#define IDC_PROGRAM 1001
#define IDC_PMT_PID 1002
#define IDC_PCR_PID 1003
#define IDC_PACE 1004
#define IDC_RATE 1005
#define IDC_PACKETS_CONVERTED 1006
#define IDC_PCRS_READ 1007
#define IDC_ESTIMATES_ACCEPTED 1008
#define IDC_ESTIMATES_REJECTED 1009
#define IDC_SAMPLES_IN 1010
#define IDC_SAMPLES_OUT 1011
#define IDC_UNFINISHED_DROPPED 1012
#define IDC_STRIDE_RECORD 1013
#define IDC_INPUT_MODE 1014
#define IDC_OUTPUT_STAMPS 1015

/* The setting: a drop-down list of the ZEMBREL_STAMPS values, in their
   order. */
#define IDC_STAMPS_SETTING 1020

#endif

"""Tables of the SQL front-end suites."""

# n (integer), p (decimal), s (text) in three groups of four rows; s holds numbers
# among words, so its ranges compare the cells that read as numbers.
TYPED = (b"1,0.5,abc\n2,1.5,10\n3,2.5,10.5\n4,3.5,11\n"
         b"5,4.5,Z\xc3\xbcrich\n6,5.5,-3\n7,6.5,9.99\n8,7.5,1e3\n"
         b"9,8.5,x\n10,9.5,10.0\n11,10.5,\n12,11.5,0\n")

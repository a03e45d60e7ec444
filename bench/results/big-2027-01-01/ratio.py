import sys,re,statistics
rows=[l.split() for l in open(sys.argv[1]) if l.startswith('direct ')]
labels=rows[0][2::2]
for j,lab in enumerate(labels):
    r=[int(x[3+2*j])/int(x[1]) for x in rows]
    r.sort()
    print(f"{lab:8s} n={len(r)} ratio min {r[0]:.2f} p10 {r[len(r)//10]:.2f} med {statistics.median(r):.2f}  <0.9: {sum(1 for v in r if v<0.9)}  <0.8: {sum(1 for v in r if v<0.8)}")
